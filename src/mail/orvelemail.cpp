#include "orvelemail.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "core/userinterface.h"
#include "mail/compose/mergefields.h"
#include "mail/compose/mimebuilder.h"
#include "mail/oauth/oauthlogin.h"
#include "mail/wire/mailboxsession.h"
#include "mail/wire/smtpsession.h"

#include <QSqlRecord>

namespace {

void confirm(const TOrvelOptions &options, const QString &text)
{
    if (options.ui)
        options.ui->MessageBox(TMsgKind::Information, text, TMsgButtons::Ok);
}

}  // namespace

QString mail::noMailboxCheckedText()
{
    return QStringLiteral("No se ha comprobado el buzón de entrada porque la cuenta no tiene servidor de correo "
                          "entrante: las bajas y los correos devueltos que lleguen a esta cuenta no se leerán.");
}

QString mail::orvelEmail(const TMailAccount &account, bool bVerificar, const QString &sPara, const QString &sAsunto,
                         const QString &sEmail, const QString &sAdjuntos, const TOrvelOptions &options)
{
    // The mailbox step. An account whose mailbox cannot be opened is not a
    // working account (the monitor reads that mailbox): its error is the result,
    // although the SMTP step still runs so that its outcome is known too.
    // A send-only account (no incoming server) has no mailbox to try: what is
    // set is verified, and the user is told the mailbox was not.
    QString mailboxError;
    if (bVerificar && account.POP3Server.trimmed().isEmpty()) {
        confirm(options, noMailboxCheckedText());
    } else if (bVerificar) {
        try {
            TMailboxSession mailbox(account, nullptr, options.timeoutMs);
            mailbox.connect();
            // The folder the monitor reads must open too, and without changing
            // anything in it (EXAMINE).
            mailbox.openInbox(true);
            mailbox.close(false);
            confirm(options, account.isPop3() ? QStringLiteral("Configuración POP correcta.")
                                              : QStringLiteral("Configuración IMAP correcta."));
        } catch (const EPellimoreError &e) {
            mailboxError = (account.isPop3() ? QStringLiteral("Buzón POP: ") : QStringLiteral("Buzón IMAP: "))
                           + e.message();
        }
    }

    // The message is built, and its pictures checked, before the server is
    // connected to: a message that cannot go never opens a connection.
    TMailMessage message;
    QString body = sEmail;
    if (body.contains(QStringLiteral("</"))) {
        embedLocalImages(body, message.builder);
        message.builder.HTMLText = body;
    } else {
        message.builder.PlainText = body;
    }
    message.builder.Attachments = splitList(sAdjuntos);
    message.Fill();
    message.setFrom(account.EmailName, account.Email);
    message.clearRecipients();
    message.addTo(account.Email);
    for (const QString &piece : splitList(sPara))
        message.addTo(piece);
    for (const QString &piece : splitList(options.sCC))
        message.addCc(piece);
    for (const QString &piece : splitList(options.sBCC))
        message.addBcc(piece);
    message.setSubject(sAsunto);

    // A connection error leaves here as an exception.
    TSmtpSession smtp(account, nullptr, options.timeoutMs);
    smtp.connect();
    const TSendResult sent = smtp.send(message);
    smtp.disconnect();
    if (!sent.ok())
        return mailboxError.isEmpty() ? sent.error : mailboxError + u'\n' + sent.error;
    if (bVerificar)
        confirm(options, QStringLiteral("Configuración SMTP correcta."));
    return mailboxError.isEmpty() ? QStringLiteral("1") : mailboxError;
}

namespace {

// Shows the confirmations through the data module (and its qLocalize).
class TDataModuleConfirmations : public TUserInterface
{
public:
    explicit TDataModuleConfirmations(TDataModuleMain *dm) : m_dm(dm) {}
    TMsgResult MessageBox(TMsgKind kind, const QString &text, TMsgButtons buttons) override
    {
        return m_dm->ShowMessage(kind, text, buttons);
    }
    void SetBusyCursor(bool busy) override { m_dm->ui()->SetBusyCursor(busy); }
    bool IsBusyCursor() const override { return m_dm->ui()->IsBusyCursor(); }
    void OpenShellFile(const QString &target) override { m_dm->OpenShellFile(target); }
    double ScreenScale() const override { return m_dm->GetScreenScale(); }

private:
    TDataModuleMain *m_dm;
};

}  // namespace

QString mail::orvelEmail(const QSqlRecord &pQueryAccount, bool bVerificar, const QString &sPara, const QString &sAsunto,
                         const QString &sEmail, const QString &sAdjuntos)
{
    TDataModuleMain *dm = core::dataModuleMain();
    TOrvelOptions options;
    std::unique_ptr<TDataModuleConfirmations> ui;
    if (dm) {
        options.sCC = dm->SettingText(QStringLiteral("CC"));
        options.sBCC = dm->SettingText(QStringLiteral("BCC"));
        ui = std::make_unique<TDataModuleConfirmations>(dm);
        options.ui = ui.get();
    }
    TMailAccount account = TMailAccount::fromRecord(pQueryAccount, dm ? dm->Passwords() : TPasswordResolver());
    TOAuthLogin login = TOAuthLogin::forAccount(pQueryAccount, dm ? dm->secrets() : nullptr);
    login.signIn(account);
    return orvelEmail(account, bVerificar, sPara, sAsunto, sEmail, sAdjuntos, options);
}
