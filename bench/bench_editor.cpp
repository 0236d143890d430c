// Time from opening the campaign editor on a campaign with a 200 KB HTML body to
// the HTML editor being ready for typing (document loaded, page answering), then
// to a typed word reaching the saved body. Three openings: the first starts the
// browser engine, the next ones reuse it.
//   QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 build-tests/bin/bench_editor
//
// With --typing: keys typed into 2 MB bodies (a newsletter whose photo is
// embedded as a data: address, and a long table of text), at a fast typist's
// pace (--pace <ms> between keys, 80 by default). For each key, the time from
// the key press to the end of the first frame that shows it (the page names
// the frame in its title, which reaches the window's thread behind everything
// the page sent before); the bytes the page sent to the window over the web
// channel while typing; and the time of a read of the current document right
// after the last key.
#include "benchui.h"
#include "core/datamodule.h"
#include "core/userinterface.h"
#include "ui/editor/formhtml.h"
#include "ui/editor/htmleditorview.h"
#include "ui/editor/registereditor.h"
#include "ui/main/campaignrows.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <memory>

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

// A newsletter of about 2 MB, nearly all of it one photo embedded as a data:
// address (noise compresses as little as a photo).
QString newsletter2mb()
{
    QImage photo(730, 712, QImage::Format_RGB32);
    QRandomGenerator noise(17);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, noise.generate());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    photo.save(&buffer, "PNG");
    QString html = QStringLiteral("<table width=\"600\"><tr><td><h1>Boletín de primavera</h1>"
                                  "<p>Párrafo 0 de la portada, donde se escribe.</p>"
                                  "<p><img src=\"data:image/png;base64,%1\" width=\"600\"></p>")
                       .arg(QString::fromLatin1(png.toBase64()));
    for (int i = 1; i <= 40; ++i)
        html += QStringLiteral("<p>Noticia %1: texto de relleno del boletín con <b>negrita</b> y "
                               "<a href=\"https://example.com/%1\">un enlace</a>.</p>").arg(i);
    return html + QStringLiteral("</td></tr></table>");
}

// About 2 MB of table rows of text.
QString table2mb()
{
    QString html = QStringLiteral("<table width=\"600\" style=\"background-color:#ffffff\">");
    for (int i = 0; html.size() < 2 * 1024 * 1024; ++i)
        html += QStringLiteral("<tr><td style=\"padding:10px;font-family:Arial;color:#333\">"
                               "<p>Párrafo %1 del boletín con <b>negrita</b>, <a href=\"https://example.com/%1\">un enlace</a> "
                               "y texto de relleno para alcanzar el tamaño de un boletín real.</p></td></tr>")
                    .arg(i);
    return html + QStringLiteral("</table>");
}

qint64 percentile(QList<qint64> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return -1;
    const qsizetype at = qMin<qsizetype>(values.size() - 1, qsizetype(p * values.size()));
    return values.at(at);
}

// Counts, in the editor's own world, what the page sends over the web channel,
// and names in the title the first frame after each change of the document.
const char *kProbe = R"(
(function () {
  var transport = qt.webChannelTransport;
  var send = transport.send;
  window.benchProbe = {bytes: 0, messages: 0, frames: 0};
  transport.send = function (data) {
    benchProbe.bytes += String(data).length * 2;
    benchProbe.messages += 1;
    return send.call(transport, data);
  };
  document.addEventListener('input', function () {
    var n = ++benchProbe.frames;
    requestAnimationFrame(function () {
      setTimeout(function () { document.title = 'frame ' + n; }, 0);
    });
  });
})();
)";

QVariant pageValue(QWebEnginePage *page, const QString &script)
{
    auto value = std::make_shared<QVariant>();
    auto given = std::make_shared<bool>(false);
    page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [value, given](const QVariant &v) {
        *value = v;
        *given = true;
    });
    if (!QTest::qWaitFor([given] { return *given; }, 30000))
        return {};
    return *value;
}

int typingRun(TDataModuleMain &dm, int id, const QString &name, const QString &caretAt, int paceMs)
{
    auto row = ui::editCampaignRow(dm, id);
    TCampaignEditContext context;
    context.row = row.get();
    context.caption = QStringLiteral("Modificar");
    TFormHTML form(context);
    form.show();
    QApplication::setActiveWindow(&form);
    THtmlEditorView *editor = form.htmlEditor();
    if (!QTest::qWaitFor([&] { return editor->isReady(); }, 60000)) {
        std::printf("%s: not ready after 60 s\n", qPrintable(name));
        return 1;
    }
    QTest::qWait(500);  // the window's focus timer
    editor->setFocus();
    editor->runScript(QStringLiteral("pellimore.placeCaret('%1', 0)").arg(caretAt));
    QWebEnginePage *page = editor->view()->page();
    editor->runScript(QString::fromLatin1(kProbe));
    QWidget *keys = editor->view()->focusProxy();
    if (!keys || !QTest::qWaitFor([&] { return keys->hasFocus(); }, 10000)) {
        std::printf("%s: the page never had the keyboard focus\n", qPrintable(name));
        return 1;
    }
    if (!editor->refresh(30000)) {  // the caret placed and the probe in
        std::printf("%s: the page did not answer\n", qPrintable(name));
        return 1;
    }

    QHash<int, qint64> shown;  // key number -> ms after the start
    QElapsedTimer clock;
    QObject::connect(page, &QWebEnginePage::titleChanged, page, [&](const QString &title) {
        if (title.startsWith(QLatin1String("frame ")))
            shown.insert(title.mid(6).toInt(), clock.elapsed());
    });
    const int kKeys = 120;
    const int kPaceMs = paceMs;
    QList<qint64> sent;
    QString typed;
    clock.start();
    for (int k = 0; k < kKeys; ++k) {
        // Words, as people type: one long word would widen the table's
        // column at every key and lay the whole table out again.
        static const char sentence[] = "hola amigos del boletin de primavera ";
        const char c = sentence[k % (sizeof sentence - 1)];
        typed += QLatin1Char(c);
        sent << clock.elapsed();
        QTest::keyClick(keys, c);
        const qint64 next = qint64(k + 1) * kPaceMs;
        while (clock.elapsed() < next)
            QTest::qWait(int(qMax<qint64>(1, next - clock.elapsed())));
    }
    if (!QTest::qWaitFor([&] { return shown.contains(kKeys); }, 60000))
        std::printf("%s: the last key was not shown within a minute\n", qPrintable(name));
    const qint64 typingMs = clock.elapsed();
    QList<qint64> latencies;
    int lost = 0;
    for (int k = 1; k <= kKeys; ++k) {
        if (!shown.contains(k)) {
            ++lost;
            continue;
        }
        latencies << shown.value(k) - sent.at(k - 1);
    }
    const QVariantMap probe = pageValue(page, QStringLiteral("window.benchProbe")).toMap();
    const double bytes = probe.value(QStringLiteral("bytes")).toDouble();
    const double messages = probe.value(QStringLiteral("messages")).toDouble();

    // A read that must be current, right after the last key: the save's.
    QElapsedTimer read;
    read.start();
    const QString body = form.GetHTML();
    const qint64 readMs = read.elapsed();
    const QString start = typed.left(20);
    std::printf("%s: %d keys every %d ms (%.0f s): key to frame p50 %lld ms, p95 %lld ms, max %lld ms%s; "
                "page to window %.0f bytes (UTF-16) a key in %.1f messages; "
                "current document after the last key read in %lld ms (%lld characters, typed text %s)\n",
                qPrintable(name), kKeys, kPaceMs, typingMs / 1000.0, static_cast<long long>(percentile(latencies, 0.5)),
                static_cast<long long>(percentile(latencies, 0.95)),
                static_cast<long long>(percentile(latencies, 1.0)),
                lost ? qPrintable(QStringLiteral(", %1 keys never shown").arg(lost)) : "", bytes / kKeys,
                messages / kKeys, static_cast<long long>(readMs), static_cast<long long>(body.size()),
                body.contains(typed + caretAt) ? "all there" : "MISSING");
    form.close();
    return lost || !body.contains(typed + caretAt) ? 1 : 0;
}

int typingBench(TDataModuleMain &dm, int paceMs)
{
    const QList<std::pair<QString, QString>> bodies{{QStringLiteral("newsletter with an embedded photo"), newsletter2mb()},
                                                    {QStringLiteral("table of text"), table2mb()}};
    int failed = 0;
    int id = 10;
    for (const auto &[name, body] : bodies) {
        QSqlQuery q(dm.Connection());
        q.prepare(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Message) VALUES (?, 'Grande', ?)"));
        q.addBindValue(id);
        q.addBindValue(body);
        if (!q.exec())
            return 1;
        const QString label = QStringLiteral("%1 (%2 KB)").arg(name).arg(body.size() / 1024);
        failed += typingRun(dm, id, label, QStringLiteral("Párrafo 0"), paceMs);
        ++id;
    }
    return failed ? 1 : 0;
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
    if (app.arguments().contains(QStringLiteral("--typing"))) {
        // --pace <ms> between keys; 80 ms (12.5 keys a second) is a fast typist.
        const int pace = app.arguments().indexOf(QStringLiteral("--pace"));
        return typingBench(dm, pace > 0 ? qMax(1, app.arguments().value(pace + 1).toInt()) : 80);
    }

    // With --prepared the engine is started as the application would at start-up,
    // and the first editor opens after two idle seconds.
    if (app.arguments().contains(QStringLiteral("--prepared"))) {
        ui::prepareCampaignEditor();
        QTest::qWait(2000);
    }
    for (int run = 1; run <= 3; ++run) {
        auto row = ui::editCampaignRow(dm, 1);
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
