#pragma once

// A main window on a temporary application folder, with helpers that put
// accounts, lists and campaigns into its database.

#include "core/datamodule.h"
#include "engine/senders/runharness.h"
#include "support/testapp.h"
#include "ui/main/campaigneditor.h"
#include "ui/main/campaigngrid.h"
#include "ui/main/campaignlistmodel.h"
#include "ui/main/mainform.h"
#include "ui/main/mainruncontrol.h"

#include <QAction>
#include <QFile>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTest>
#include <functional>
#include <memory>

struct TMainFormFixture : TTestApp
{
    std::unique_ptr<TMainForm> form;

    ~TMainFormFixture()
    {
        form.reset();
        TCampaignEditor::RegisterFactory({});
    }

    void exec(const QString &sql, const QVariantList &values = {}) { execOrFail(*dm, sql, values); }
    QVariant value(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery q(dm->Connection());
        q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        if (!q.exec() || !q.next())
            return {};
        return q.value(0);
    }
    // The data module's datasets see what the test wrote.
    void reloadDatasets() { dm->OpenQueries(); }

    // The window, shown (runs its start steps).
    TMainForm &show()
    {
        reloadDatasets();
        form = std::make_unique<TMainForm>();
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            qWarning("main window not exposed");
        return *form;
    }
    TMainRunControl &run() { return *form->runControl(); }
    TCampaignGrid &grid() { return *form->campaignGrid(); }
    void select(int id) { grid().selectKey(id); }
    QAction *action(const QString &name) { return form->action(name); }

    // An account of the test SMTP server (port) and a CSV list of n recipients
    // ana0@example.com .. with names.
    void addAccount(int id, quint16 port, bool verified = true)
    {
        TTestAccount account;
        account.id = id;
        account.name = QStringLiteral("Cuenta %1").arg(id);
        account.smtpPort = port;
        account.verified = verified;
        addSmtpAccount(*dm, account);
    }
    void addList(int id, int recipients, const QString &prefix = QStringLiteral("ana"))
    {
        const QString csv = folder.filePath(QStringLiteral("lista%1.csv").arg(id));
        QFile f(csv);
        f.open(QIODevice::WriteOnly);
        f.write("Email,Nombre,Movil\r\n");
        for (int i = 0; i < recipients; ++i)
            f.write(QStringLiteral("%1%2@example.com,Persona %2,6000%2\r\n").arg(prefix).arg(i).toUtf8());
        f.close();
        addCsvList(*dm, id, QStringLiteral("Lista %1").arg(id), csv, QStringLiteral("Movil"));
    }
    // A campaign of account 1 and list 1 unless told otherwise.
    void addCampaign(int id, const QString &name, const QString &schedule = {}, int finished = 0,
                     const QString &sendVia = QStringLiteral("TO"), int account = 1, int list = 1)
    {
        exec(QStringLiteral("INSERT INTO MAILINGS (ID_MAILINGS, CampaignName, Subject, ID_ACCOUNTS, ID_MAILLISTS, "
                            "Message, MessageTxt, IsPlainText, SendVia, ScheduleStart, Finished, Start, Pause, "
                            "CampaignSize, ModifiedDate) VALUES (?, ?, 'Hola [[Nombre]]', ?, ?, "
                            "'<p>Hola [[Nombre]]</p>', 'Hola [[Nombre]]', 0, ?, ?, ?, 0, 0, 12, '2024-05-01')"),
             {id, name, account, list, sendVia, schedule, finished});
    }
    QSqlRecord campaign(int id) { return campaignRow(*dm, id); }

    // Waits until every worker has ended (the window's count is 0).
    bool waitIdle(int timeoutMs = 60000)
    {
        return QTest::qWaitFor([this] { return run().threadCount() == 0; }, timeoutMs);
    }
};

// A stand-in for the campaign editor: records what it was opened with and does
// what the test asks (post, change columns, or nothing).
class TFakeEditor : public TCampaignEditor
{
public:
    struct Seen
    {
        QString caption;
        bool isNew = false;
        bool isCopy = false;
        QSqlRecord row;
    };
    static QList<Seen> &seen()
    {
        static QList<Seen> list;
        return list;
    }
    static std::function<void(TCampaignEditContext &)> &behaviour()
    {
        static std::function<void(TCampaignEditContext &)> fn;
        return fn;
    }
    static void install(const std::function<void(TCampaignEditContext &)> &fn)
    {
        seen().clear();
        behaviour() = fn;
        RegisterFactory([] { return std::make_unique<TFakeEditor>(); });
    }

    void Execute(QWidget *, TCampaignEditContext &context) override
    {
        seen().append({context.caption, context.isNew, context.isCopy, context.row->record(0)});
        if (behaviour())
            behaviour()(context);
    }
};

inline void setColumn(TCampaignEditContext &context, const QString &column, const QVariant &value)
{
    QSqlTableModel *row = context.row;
    row->setData(row->index(0, row->fieldIndex(column)), value);
}
