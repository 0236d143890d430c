#pragma once

#include "privatebus.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private D-Bus session bus and a GNOME Keyring unlocked on it, for the tests of
// the password store. Nothing of the user's own session is touched: the bus has a
// configuration of its own (no service is ever started on demand), the keyring keeps
// its files in a temporary folder, and both processes are stopped by their own ids.
class TKeyringSession
{
public:
    TKeyringSession();
    ~TKeyringSession();
    TKeyringSession(const TKeyringSession &) = delete;
    TKeyringSession &operator=(const TKeyringSession &) = delete;

    // Starts the bus and points this process at it (DBUS_SESSION_BUS_ADDRESS; the
    // variable that turns the store off for the other tests is removed). Call it
    // before anything in the process uses the session bus.
    bool startBus();
    // Starts gnome-keyring-daemon (secrets only) on the bus, its login keyring
    // created and unlocked with a password of the test's own, and waits until it
    // answers on the bus as org.freedesktop.secrets.
    bool startKeyring();
    void stopKeyring();
    void stop();

    bool keyringRunning() const { return m_keyring.state() != QProcess::NotRunning; }
    QString address() const { return m_address; }
    QString errorString() const { return m_error; }
    // The folder with the keyring's files.
    QString keyringFolder() const;

private:
    bool serviceOnBus(const QString &name);

    QTemporaryDir m_dir;
    TPrivateBus m_bus;
    QProcess m_keyring;
    QString m_address;
    QString m_error;
};
