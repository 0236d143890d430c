#pragma once

#include "phonelink.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QSet>

class QDBusMessage;
class QDBusServiceWatcher;

// The phone link over KDE Connect: its desktop daemon (kdeconnectd) on the
// session bus pairs with the KDE Connect app on the phone, and the app's SMS
// plugin sends the texts and reports them in its conversations.
class TKdeConnectLink : public TPhoneLink
{
    Q_OBJECT
public:
    explicit TKdeConnectLink(const QDBusConnection &bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    static const QString Service;

    bool isAvailable() override;
    QList<TPhoneDevice> devices() override;
    QString verificationKey(const QString &deviceId) override;
    void requestPair(const QString &deviceId) override;
    void acceptPairing(const QString &deviceId) override;
    void rejectPairing(const QString &deviceId) override;

protected:
    void deliverSms(const QString &deviceId, const QString &address, const QString &text) override;

private slots:
    void onDeviceSignal(const QDBusMessage &message);
    void onDaemonSignal(const QDBusMessage &message);
    void onConversation(const QDBusMessage &message);

private:
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments = {});
    static QString devicePath(const QString &deviceId);
    static QString deviceOf(const QString &path);

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher;
    QElapsedTimer m_lastActivation;
    // Devices whose phone was asked for its conversations on the current
    // connection: only then does it report what becomes of the texts.
    QSet<QString> m_reporting;
};
