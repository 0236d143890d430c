#pragma once

#include "mail/mailaccount.h"
#include "mail/oauth/oauthtokens.h"

#include <functional>

#include <QObject>
#include <QStringList>

class QThread;

// Verifies a sending account (orvelEmail with verification) on a thread of its own,
// so the window stays usable. The confirmations the verification gives are collected
// and handed over with the result. cancel() stops waiting for it: the result of a
// cancelled verification is never reported (its sessions end at their time-outs).
class TAccountVerifier : public QObject
{
    Q_OBJECT
public:
    explicit TAccountVerifier(QObject *parent = nullptr);
    ~TAccountVerifier() override;

    struct Result
    {
        bool ok = false;            // orvelEmail returned "1"
        QString error;              // otherwise the server's (or connection's) error text
        QStringList confirmations;  // "Configuración IMAP correcta." ...
    };

    // Starts a verification of account; recipients and subject as orvelEmail takes them.
    // An account that signs in with OAuth 2.0 gets its access token from token(),
    // called on the verification's thread (it may ask the provider for a fresh one).
    void start(const TMailAccount &account, const QString &subject, const QString &cc, const QString &bcc,
               std::function<TOAuthResult()> token = {});
    void cancel();
    bool isRunning() const { return m_running; }

signals:
    void finished(const TAccountVerifier::Result &result);

private:
    bool m_running = false;
    quint64 m_generation = 0;
};
