#pragma once

#include "framework/qdbform.h"
#include "framework/qdbformlist.h"

class QLabel;
class QProgressBar;
class QPushButton;
class TAccountVerifier;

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

signals:
    void verificationFinished(bool ok);

protected:
    void FormShow() override;
    void FormClose() override;

private:
    void showMarks();
    void setVerifying(bool busy);
    // After a change of an encryption choice or of the account type: the usual
    // ports, where the port is empty or holds another usual one.
    void proposePorts();

    QLabel *m_verified;
    QLabel *m_notVerified;
    QPushButton *m_verifyButton;
    QPushButton *m_cancelVerify;
    QProgressBar *m_progress;
    QLabel *m_status;
    TAccountVerifier *m_verifier;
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
