#pragma once

#include "framework/qdbform.h"
#include "framework/qdbformlist.h"
#include "mail/oauth/oauthprovider.h"

#include <QPointer>
#include <QUrl>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class TAccountVerifier;
class TOAuthSignIn;

// Edit window of a sending account: identity, incoming and outgoing servers, logins,
// pause rule, and "Verificar cuenta..." with its verified/not-verified marks.
class TQDBFormAccounts : public TQDBForm
{
    Q_OBJECT
public:
    explicit TQDBFormAccounts(QWidget *parent = nullptr);

    // "Verificar cuenta...": Verified := 0, then the account as entered is tried
    // against its servers off the window's thread; success sets Verified := 1.
    void Button1Click();
    void cancelVerification();
    bool isVerifying() const;

    // The usual port of an SMTP encryption choice ("": 25, "SSL": 465, "TLS": 587)
    // and of a mailbox (POP3 110/995, IMAP 143/993).
    static int qSmtpPortFor(const QString &security);
    static int qMailboxPortFor(const QString &accountType, bool ssl);

    // "Iniciar sesión...": the OAuth 2.0 sign-in in the system browser; the refresh
    // token goes to the password store, never to the row.
    void signIn();
    // How the system browser is opened (tests put a browser of their own here).
    static std::function<void(const QUrl &)> openBrowser;
    // How long the sign-in waits for the browser's redirect (0: five minutes).
    void setSignInTimeout(int ms) { m_redirectTimeoutMs = ms; }

signals:
    void verificationFinished(bool ok);
    void signInFinished(bool ok);

protected:
    void FormShow() override;
    void FormClose() override;

private:
    void showMarks();
    void setVerifying(bool busy);
    // After a change of an encryption choice or of the account type: the usual
    // ports, where the port is empty or holds another usual one.
    void proposePorts();
    // After the choice of an OAuth provider: its endpoints, scope and servers.
    void proposeProvider();
    void showSignIn();
    TOAuthAccount oauthAccount() const;

    QLabel *m_verified;
    QLabel *m_notVerified;
    QPushButton *m_verifyButton;
    QPushButton *m_cancelVerify;
    QProgressBar *m_progress;
    QLabel *m_status;
    TAccountVerifier *m_verifier;
    QPushButton *m_signInButton = nullptr;
    QLabel *m_signInStatus = nullptr;
    QPointer<TOAuthSignIn> m_signIn;
    int m_redirectTimeoutMs = 0;
};

// The list of sending accounts ("Cuentas de correo").
class TQDBFormListAccounts : public TQDBFormList
{
    Q_OBJECT
public:
    explicit TQDBFormListAccounts(QWidget *parent = nullptr);

protected:
    // Deleting an account that campaigns use says how many first.
    void DataSetDelete1Execute() override;
    // A new account: IMAP, the usual ports and encryption, and explicit flags.
    void NewRecord(TQMemoryTable *copy, int row) override;
};
