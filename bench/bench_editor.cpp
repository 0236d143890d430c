// Time from opening the campaign editor on a campaign with a 200 KB HTML body to
// the HTML editor being ready for typing (document loaded, page answering), then
// to a typed word reaching the saved body. Three openings: the first starts the
// browser engine, the next ones reuse it.
//   QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 build/bin/bench_editor
#include "benchui.h"
#include "core/datamodule.h"
#include "core/userinterface.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/editor/registereditor.h"
#include "ui/main/campaignrows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>
#include <cstdio>

namespace {

QString body200k()
{
    QString html = QStringLiteral("<table width=\"600\" style=\"background-color:#ffffff\">");
    for (int i = 0; html.size() < 200 * 1024; ++i)
        html += QStringLiteral("<tr><td style=\"padding:10px;font-family:Arial;color:#333\">"
                               "<p>Párrafo %1 del boletín con <b>negrita</b>, <a href=\"https://example.com/%1\">un enlace</a> "
                               "y texto de relleno para alcanzar el tamaño de un boletín real.</p></td></tr>")
                    .arg(i);
    return html + QStringLiteral("</table>");
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString folder = dir.path() + u'/';
    QFile::copy(QStringLiteral(PELLIMORE_BASE_DB), folder + QStringLiteral("DB.sqlite"));
    QFile::setPermissions(folder + QStringLiteral("DB.sqlite"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TBenchUi ui;
    TDataModuleMain dm(&ui, folder);
    dm.DataModuleCreate();
    const QString body = body200k();
    QSqlQuery q(dm.Connection());
    q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Message) VALUES (1, 'Boletín', ?)"));
    q.addBindValue(body);
    if (!q.exec())
        return 1;
    std::printf("body: %lld characters\n", static_cast<long long>(body.size()));

    // With --prepared the engine is started as the application would at start-up,
    // and the first editor opens after two idle seconds.
    if (app.arguments().contains(QStringLiteral("--prepared"))) {
        qPrepareCampaignEditor();
        QTest::qWait(2000);
    }
    for (int run = 1; run <= 3; ++run) {
        auto row = qEditCampaignRow(dm, 1);
        TCampaignEditContext context;
        context.row = row.get();
        context.caption = QStringLiteral("Modificar");
        QElapsedTimer timer;
        timer.start();
        TFormHTML form(context);
        const qint64 created = timer.elapsed();
        qint64 loaded = -1;
        QObject::connect(form.htmlEditor()->view(), &QWebEngineView::loadFinished, [&] { loaded = timer.elapsed(); });
        form.show();
        if (!QTest::qWaitFor([&] { return form.htmlEditor()->isReady(); }, 30000)) {
            std::printf("run %d: not ready after 30 s\n", run);
            return 1;
        }
        const qint64 ready = timer.elapsed();
        const QString word = QStringLiteral("escrito%1").arg(run);
        form.htmlEditor()->runScript(QStringLiteral("pellimore.placeCaret('Párrafo 0', 0)"));
        form.htmlEditor()->insertText(word);
        if (!QTest::qWaitFor([&] { return form.GetHTML().contains(word); }, 30000)) {
            std::printf("run %d: typed text never arrived\n", run);
            return 1;
        }
        const qint64 typed = timer.elapsed();
        std::printf("run %d: window built %lld ms, page loaded %lld ms, ready for typing %lld ms, "
                    "typed word in the body %lld ms\n", run, static_cast<long long>(created),
                    static_cast<long long>(loaded), static_cast<long long>(ready), static_cast<long long>(typed));
        form.close();
    }
    return 0;
}
