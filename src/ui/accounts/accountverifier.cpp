/*
 * Runs each verification asked for by start() on a QThread of its own, with a user interface that
 * answers every message with Ok and keeps its texts. The worker fills a Result that it shares with
 * the finished handler, so the Result outlives both the thread and a cancelled wait. Each start()
 * and cancel() advances the generation. The handler reports only while the generation it was
 * started with is still current, so starting again drops the earlier result.
 */
#include "accountverifier.h"

#include "core/errors.h"
#include "core/userinterface.h"
#include "mail/orvelemail.h"

#include <QMutex>
#include <QPointer>
#include <QThread>
#include <memory>

namespace {

// Collects what the verification would show, to be shown on the window's thread.
class TCollectingUserInterface : public TUserInterface
{
public:
    TMsgResult MessageBox(TMsgKind, const QString &text, TMsgButtons) override
    {
        // Every question the verification asks is answered Ok, and its text ends up in
        // Result::confirmations.
        texts << text;
        return TMsgResult::Ok;
    }
    void SetBusyCursor(bool) override {}
    bool IsBusyCursor() const override { return false; }
    void OpenShellFile(const QString &) override {}
    double ScreenScale() const override { return 1.0; }
    QStringList texts;
};

} // namespace

TAccountVerifier::TAccountVerifier(QObject *parent) : QObject(parent)
{
    // Lets Result travel through queued connections to finished.
    qRegisterMetaType<TAccountVerifier::Result>();
}

TAccountVerifier::~TAccountVerifier() = default;

void TAccountVerifier::start(const TMailAccount &account, const QString &subject, const QString &cc,
                             const QString &bcc, std::function<TOAuthResult()> token)
{
    const quint64 generation = ++m_generation;
    m_running = true;
    auto result = std::make_shared<Result>();
    QThread *thread = QThread::create([account, subject, cc, bcc, result, token] {
        TCollectingUserInterface ui;
        TMailAccount signedIn = account;
        if (signedIn.usesOAuth() && token) {
            const TOAuthResult t = token();
            if (!t.ok()) {
                // A failed token ends the run before any server is tried, and the result then
                // keeps no confirmations.
                result->error = t.error;
                return;
            }
            signedIn.OAuthToken = t.tokens.accessToken;
        }
        TOrvelOptions options;
        options.sCC = cc;
        options.sBCC = bcc;
        options.ui = &ui;
        try {
            const QString r = mail::orvelEmail(signedIn, true, QString(), subject, QString(), QString(), options);
            // Only the exact text "1" counts as success; any other return is kept as the error.
            result->ok = r == QLatin1String("1");
            if (!result->ok)
                result->error = r;
        } catch (const EPellimoreError &e) {
            result->error = e.message();
        } catch (const std::exception &e) {
            result->error = QString::fromUtf8(e.what());
        }
        result->confirmations = ui.texts;
    });
    QPointer<TAccountVerifier> self(this);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Reported on this object's thread, unless it was cancelled or has gone meanwhile.
    connect(thread, &QThread::finished, this, [self, generation, result] {
        if (!self || self->m_generation != generation)
            return;
        self->m_running = false;
        emit self->finished(*result);
    });
    thread->start();
}

void TAccountVerifier::cancel()
{
    ++m_generation;
    m_running = false;
}
