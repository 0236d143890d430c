#pragma once

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>

// The identification every campaign message carries, so that returned mail and
// complaints can prove that they answer a message this application sent, and to
// whom. It names the campaign and the recipient and is sealed with an HMAC-SHA256
// under a random secret of the database:
//
//     pm1.<campaign>.<nonce>.<recipient in base32>.<seal>
//
// all in lower-case letters, digits and dots, so that it can be the local part of
// the Message-ID (which every returned copy and most quoted headers keep) and the
// value of an own header, X-Pellimore-ID. Nothing in it can be changed, nor a
// recipient put in, without the secret.
class TMailIdentity
{
public:
    // What a valid identification names.
    struct TNamed
    {
        int campaign = 0;
        QString recipient;  // lower case
        bool operator==(const TNamed &o) const { return campaign == o.campaign && recipient == o.recipient; }
    };

    // secret: at least 16 bytes; an empty secret makes identifications that never verify.
    explicit TMailIdentity(QByteArray secret);

    // A new identification (a fresh nonce each time) of a message of that campaign
    // to that recipient.
    QString make(int campaign, const QString &recipient) const;
    // What an identification names, when its seal is right.
    bool verify(const QString &identification, TNamed *named = nullptr) const;
    // Every valid identification found anywhere in the text, without repeats.
    // Linear in the size of the text.
    QList<TNamed> findIn(const QByteArray &text) const;

    // A generated message with the identification as its Message-ID (any Message-ID
    // it had is replaced) and in X-Pellimore-ID, both at the top of its header.
    // domain: the right-hand side of the Message-ID.
    static QByteArray stamp(const QByteArray &raw, const QString &identification, const QString &domain);

    // 32 random bytes.
    static QByteArray newSecret();
    // A secret of its own for another use of identifications (HMAC-SHA256 of the
    // purpose under secret), so that what is sealed for one use never verifies
    // for another; empty when secret is too short to seal anything.
    static QByteArray derivedSecret(const QByteArray &secret, const QByteArray &purpose);

private:
    QByteArray seal(int campaign, const QByteArray &nonce, const QByteArray &recipient) const;

    QByteArray m_secret;
};

namespace mail {
// The secret of the database (SETTINGS.MailIdSecret). create: made and stored
// when there is none yet (the sender); otherwise an empty result (the monitor:
// nothing was sent with one, so nothing can prove it answers our mail).
// Throws EPellimoreError when it cannot be read or stored.
QByteArray mailIdentitySecret(QSqlDatabase db, bool create = true);
} // namespace mail
