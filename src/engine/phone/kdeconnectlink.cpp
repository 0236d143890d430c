/*
 * Drives the KDE Connect daemon over D-Bus for the phone link. Every method call goes through
 * call(), which waits for the answer in short sleeps so that a link given up returns at once.
 * devices() filters and describes the daemon's devices, and deliverSms() sends one text to one
 * address. The daemon, device and conversation signals arrive in the three slots, which keep
 * m_reporting in step with each device's connection and pass events on through deviceLost(),
 * messageReported(), pairingFailed() and devicesChanged(). m_reporting is cleared whenever the
 * daemon appears or disappears, and a device is removed from it when it is removed, becomes
 * unreachable or loses trust.
 */
#include "kdeconnectlink.h"

#include "core/errors.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QThread>

namespace {

// Device objects live under this path as kRoot + "/devices/<id>", with the SMS object one level
// deeper.
const QString kRoot = QStringLiteral("/modules/kdeconnect");
const QString kDaemon = QStringLiteral("org.kde.kdeconnect.daemon");
const QString kDevice = QStringLiteral("org.kde.kdeconnect.device");
const QString kSms = QStringLiteral("org.kde.kdeconnect.device.sms");
const QString kConversations = QStringLiteral("org.kde.kdeconnect.device.conversations");
// Checked both in a device's supportedPlugins property and through hasPlugin on a connected
// device.
const QString kSmsPlugin = QStringLiteral("kdeconnect_sms");
// Every call goes to a daemon on this computer: it answers at once or not at all.
constexpr int kCallTimeoutMs = 5000;
// How often a call waiting for its answer looks whether the link was given up.
constexpr unsigned long kCallPollMs = 1;

// One address of a text, as the SMS plugin takes it: a structure of one string.
struct TConversationAddress
{
    QString address;
};

} // namespace

// The macro specializes a Qt template, so it stands at global scope, between the two
// anonymous-namespace blocks.
Q_DECLARE_METATYPE(TConversationAddress)

namespace {

// Used through the registration in the constructor, so a TConversationAddress held in a QVariant
// is marshalled as the D-Bus structure "(s)".
QDBusArgument &operator<<(QDBusArgument &argument, const TConversationAddress &a)
{
    argument.beginStructure();
    argument << a.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, TConversationAddress &a)
{
    argument.beginStructure();
    argument >> a.address;
    argument.endStructure();
    return argument;
}

// A conversation message: (event, body, addresses, date, type, read, thread,
// id, sub id, attachments).
bool readMessage(const QDBusArgument &argument, TPhoneMessage &message)
{
    // Only this exact layout is decoded; anything else returns false and onConversation drops the
    // message. Fields that are not kept (event, read, thread, id, sub id, attachments) are still
    // read, because each read moves the argument forward and endStructure needs the whole
    // structure consumed.
    if (argument.currentSignature() != QLatin1String("(isa(s)xiixixa(xsss))"))
        return false;
    qint32 event = 0, type = 0, read = 0, uid = 0;
    qint64 thread = 0, subId = 0;
    argument.beginStructure();
    argument >> event >> message.body;
    // Each address is its own one-string structure, appended in the order the phone sent them.
    argument.beginArray();
    while (!argument.atEnd()) {
        QString address;
        argument.beginStructure();
        argument >> address;
        argument.endStructure();
        message.addresses << address;
    }
    argument.endArray();
    argument >> message.date >> type >> read >> thread >> uid >> subId;
    // Attachments are read field by field and thrown away, only to reach the end of the array.
    argument.beginArray();
    while (!argument.atEnd()) {
        qint64 part = 0;
        QString mime, file, id;
        argument.beginStructure();
        argument >> part >> mime >> file >> id;
        argument.endStructure();
    }
    argument.endArray();
    argument.endStructure();
    message.type = type;
    return true;
}

} // namespace

const QString TKdeConnectLink::Service = QStringLiteral("org.kde.kdeconnect");

TKdeConnectLink::TKdeConnectLink(const QDBusConnection &bus, QObject *parent)
    : TPhoneLink(parent),
      m_bus(bus),
      m_watcher(new QDBusServiceWatcher(Service, bus,
                                        QDBusServiceWatcher::WatchForRegistration
                                            | QDBusServiceWatcher::WatchForUnregistration,
                                        this))
{
    // Both the structure and its list are registered before any signal is connected, so any text
    // sent through deliverSms finds them.
    qDBusRegisterMetaType<TConversationAddress>();
    qDBusRegisterMetaType<QList<TConversationAddress>>();
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        // A newly registered daemon has been asked for no conversations, so every device must be
        // asked again on its next text.
        m_reporting.clear();
        emit devicesChanged();
    });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        // The daemon went away: nothing it was asked to send will be reported.
        m_reporting.clear();
        deviceLost({});
        emit devicesChanged();
    });
    // These signals come from the daemon's root object, and all of them go to onDaemonSignal.
    for (const char *name : {"deviceAdded", "deviceRemoved", "deviceVisibilityChanged", "pairingRequestsChanged"})
        m_bus.connect(Service, kRoot, kDaemon, QLatin1String(name), this, SLOT(onDaemonSignal(QDBusMessage)));
    // Every device's signals, whichever object path they come from.
    for (const char *name : {"reachableChanged", "trustedChanged", "hasPairingRequestsChanged", "pluginsChanged",
                             "nameChanged", "pairingError"})
        m_bus.connect(Service, QString(), kDevice, QLatin1String(name), this, SLOT(onDeviceSignal(QDBusMessage)));
    // As with the device signals, the empty path takes these from every device's object, and
    // onConversation recovers the device from the path.
    for (const char *name : {"conversationCreated", "conversationUpdated"})
        m_bus.connect(Service, QString(), kConversations, QLatin1String(name), this,
                      SLOT(onConversation(QDBusMessage)));
}

QString TKdeConnectLink::devicePath(const QString &deviceId)
{
    return kRoot + QStringLiteral("/devices/") + deviceId;
}

// Example: "/modules/kdeconnect/devices/abc/sms" and "/modules/kdeconnect/devices/abc" both give
// "abc"; a path outside the prefix gives an empty id, which the slots ignore.
QString TKdeConnectLink::deviceOf(const QString &path)
{
    const QString prefix = kRoot + QStringLiteral("/devices/");
    if (!path.startsWith(prefix))
        return {};
    return path.mid(prefix.size()).section(QLatin1Char('/'), 0, 0);
}

QDBusMessage TKdeConnectLink::call(const QString &path, const QString &interface, const QString &method,
                                   const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, path, interface, method);
    message.setArguments(arguments);
    // Waited for in short steps rather than blocked on: a link given up (the
    // application closing) does not wait out the time-out of a service that does
    // not answer. The answer is taken by the connection's own thread.
    const QDBusPendingCall pending = m_bus.asyncCall(message, kCallTimeoutMs);
    // Sleeps on the calling thread. A daemon that never answers still ends the wait after
    // kCallTimeoutMs, when the pending call finishes with an error.
    while (!pending.isFinished()) {
        // The returned error goes through the same checks as a daemon error, so throwIfError turns
        // it into an EPellimoreError.
        if (isAbandoned())
            return QDBusMessage::createError(QDBusError::Disconnected, QStringLiteral("The link was given up."));
        QThread::msleep(kCallPollMs);
    }
    return pending.reply();
}

bool TKdeConnectLink::isAvailable()
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    QDBusConnectionInterface *bus = m_bus.interface();
    if (bus->isServiceRegistered(Service).value())
        return true;
    // Installed but not running (no desktop session started it): the bus starts
    // it on demand. Tried once in a while, not on every question.
    if (m_lastActivation.isValid() && !m_lastActivation.hasExpired(30000))
        return false;
    m_lastActivation.start();
    if (!bus->activatableServiceNames().value().contains(Service))
        return false;
    bus->startService(Service);
    // Registration is checked again, because startService succeeding is not taken to mean the
    // daemon is already on the bus.
    return bus->isServiceRegistered(Service).value();
}

QList<TPhoneDevice> TKdeConnectLink::devices()
{
    QList<TPhoneDevice> result;
    const QDBusMessage ids = call(kRoot, kDaemon, QStringLiteral("devices"), {false, false});
    // A failed or empty reply gives an empty list rather than an error.
    if (ids.type() != QDBusMessage::ReplyMessage || ids.arguments().isEmpty())
        return result;
    for (const QString &id : ids.arguments().constFirst().toStringList()) {
        // Device ids come from the network: only a plain one makes an object path.
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_]{1,128}$"));
        if (!plain.match(id).hasMatch())
            continue;
        const QDBusMessage props = call(devicePath(id), QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("GetAll"), {kDevice});
        if (props.type() != QDBusMessage::ReplyMessage || props.arguments().isEmpty())
            continue;
        // GetAll answers a{sv}, which arrives as a QDBusArgument and is converted to a map here.
        const QVariantMap map = qdbus_cast<QVariantMap>(props.arguments().constFirst());
        TPhoneDevice d;
        d.id = id;
        d.name = map.value(QStringLiteral("name")).toString();
        d.reachable = map.value(QStringLiteral("isReachable")).toBool();
        d.paired = map.value(QStringLiteral("isTrusted")).toBool();
        d.pairRequested = map.value(QStringLiteral("hasPairingRequests")).toBool();
        // A device that cannot take the SMS plugin is left out of the list entirely.
        const bool supportsSms = map.value(QStringLiteral("supportedPlugins")).toStringList().contains(kSmsPlugin);
        if (!supportsSms)
            continue;
        if (d.paired && d.reachable) {
            // The plugin is loaded once the device is paired and connected.
            const QDBusMessage loaded = call(devicePath(id), kDevice, QStringLiteral("hasPlugin"), {kSmsPlugin});
            d.hasSms = loaded.type() == QDBusMessage::ReplyMessage && !loaded.arguments().isEmpty()
                       && loaded.arguments().constFirst().toBool();
        } else {
            // The plugin cannot be queried until the device is paired and reachable, so such a
            // device is listed as able to send.
            d.hasSms = true;
        }
        // A device that is neither reachable nor paired is dropped, even when it supports SMS.
        if (d.reachable || d.paired)
            result << d;
    }
    return result;
}

QString TKdeConnectLink::verificationKey(const QString &deviceId)
{
    const QDBusMessage reply = call(devicePath(deviceId), kDevice, QStringLiteral("verificationKey"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // The key arrives as bytes. Anything that is not plain hexadecimal, including an empty key,
    // gives an empty string.
    const QString key = QString::fromLatin1(reply.arguments().constFirst().toByteArray());
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    return hex.match(key).hasMatch() ? key : QString();
}

namespace {

void throwIfError(const QDBusMessage &reply, const QString &what)
{
    // Only an error reply throws, and the text becomes "what: daemon message"; any other reply
    // type passes.
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw EPellimoreError(QStringLiteral("%1: %2").arg(what, reply.errorMessage()));
}

} // namespace

void TKdeConnectLink::requestPair(const QString &deviceId)
{
    throwIfError(call(devicePath(deviceId), kDevice, QStringLiteral("requestPair")),
                 QStringLiteral("No se ha podido pedir el emparejamiento"));
}

void TKdeConnectLink::acceptPairing(const QString &deviceId)
{
    throwIfError(call(devicePath(deviceId), kDevice, QStringLiteral("acceptPairing")),
                 QStringLiteral("No se ha podido aceptar el emparejamiento"));
}

void TKdeConnectLink::rejectPairing(const QString &deviceId)
{
    throwIfError(call(devicePath(deviceId), kDevice, QStringLiteral("rejectPairing")),
                 QStringLiteral("No se ha podido rechazar el emparejamiento"));
}

void TKdeConnectLink::deliverSms(const QString &deviceId, const QString &address, const QString &text)
{
    const QString sms = devicePath(deviceId) + QStringLiteral("/sms");
    // Conversations are requested once per device until its connection drops. The id is inserted
    // only after the request succeeds, so a failed request is tried again with the next text.
    if (!m_reporting.contains(deviceId)) {
        // The phone reports new messages only once the conversations were asked
        // for on its current connection.
        throwIfError(call(sms, kSms, QStringLiteral("requestAllConversations")),
                     QStringLiteral("El teléfono no acepta SMS"));
        m_reporting.insert(deviceId);
    }
    // One address per text: several would make one group message.
    // (Each item of the list goes as a variant holding the structure.)
    const QVariantList addresses{QVariant::fromValue(TConversationAddress{address})};
    // The empty list is passed for attachments, so each text goes as plain SMS.
    throwIfError(call(sms, kSms, QStringLiteral("sendSms"),
                      {QVariant::fromValue(addresses), text, QVariant::fromValue(QVariantList()), qint64(-1)}),
                 QStringLiteral("El teléfono no acepta SMS"));
}

void TKdeConnectLink::onDaemonSignal(const QDBusMessage &message)
{
    // Only deviceRemoved with an id clears that device's state, but every daemon signal refreshes
    // the device list.
    if (message.member() == QLatin1String("deviceRemoved") && !message.arguments().isEmpty()) {
        const QString id = message.arguments().constFirst().toString();
        m_reporting.remove(id);
        deviceLost(id);
    }
    emit devicesChanged();
}

void TKdeConnectLink::onDeviceSignal(const QDBusMessage &message)
{
    const QString id = deviceOf(message.path());
    if (id.isEmpty())
        return;
    // The first argument false means the property turned off. reachableChanged(false) or
    // trustedChanged(false) counts as losing the device, while reachableChanged(true) only
    // refreshes the list.
    const bool off = !message.arguments().isEmpty() && !message.arguments().constFirst().toBool();
    if ((message.member() == QLatin1String("reachableChanged") || message.member() == QLatin1String("trustedChanged"))
        && off) {
        m_reporting.remove(id);
        deviceLost(id);
    }
    // The first argument is passed on unchanged as the error text.
    if (message.member() == QLatin1String("pairingError") && !message.arguments().isEmpty())
        emit pairingFailed(id, message.arguments().constFirst().toString());
    emit devicesChanged();
}

void TKdeConnectLink::onConversation(const QDBusMessage &message)
{
    const QString id = deviceOf(message.path());
    if (id.isEmpty() || message.arguments().isEmpty())
        return;
    const QVariant value = message.arguments().constFirst();
    // The structure arrives wrapped twice, a QDBusVariant inside the QVariant, so it is unwrapped
    // twice. A value that is not a structure is dropped without notice.
    const QDBusVariant wrapped = qvariant_cast<QDBusVariant>(value);
    const QVariant inner = wrapped.variant();
    if (!inner.canConvert<QDBusArgument>())
        return;
    TPhoneMessage m;
    if (readMessage(inner.value<QDBusArgument>(), m))
        messageReported(id, m);
}
