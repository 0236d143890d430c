/*
 * Builds the pairing panel and keeps it in step with a TPhoneLinkHost. open() asks the link again
 * and shows its last answer at once. After that, each stateChanged from the link rebuilds the list
 * through refresh(), which also picks the current row and sets the notice. showCurrent() then sets
 * the buttons, the key and the phone name from the flags stored on the chosen item. The pairing
 * buttons hand the chosen id to a link method through act(), and the result arrives later through
 * the link's signals. "Ok" emits accepted with the chosen id and "Cancelar" emits cancelled; both
 * hide the panel.
 */
#include "pairingpanel.h"

#include "core/errors.h"
#include "engine/phone/phonelinkhost.h"
#include "framework/safecall.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Each list item keeps its device's id, name and flags under these roles, so showCurrent() reads
// them from the item without asking the link again.
enum Role { IdRole = Qt::UserRole, ReadyRole, PairedRole, RequestRole, ReachableRole, NameRole };
}

TPairingPanel::TPairingPanel(TPhoneLinkHost *link, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("PanelDevices"));
    setAccessibleName(QStringLiteral("Emparejar el teléfono"));
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);
    setAutoFillBackground(true);
    setLineWidth(2);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(10);

    auto *searching = m_searching = new QLabel(QStringLiteral("Buscando dispositivos..."), this);
    searching->setObjectName(QStringLiteral("LabelBuscando"));
    auto *indicator = m_indicator = new QProgressBar(this);
    indicator->setObjectName(QStringLiteral("AniBuscando"));
    // A range of 0 to 0 turns the bar into a busy indicator with no value.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setMaximumHeight(10);
    indicator->setAccessibleName(QStringLiteral("Buscando dispositivos"));
    layout->addWidget(searching);
    layout->addWidget(indicator);

    m_devices = new QListWidget(this);
    m_devices->setObjectName(QStringLiteral("ListaDispositivos"));
    m_devices->setAccessibleName(QStringLiteral("Teléfonos"));
    m_devices->setMinimumWidth(420);
    m_devices->setMaximumHeight(140);
    searching->setBuddy(m_devices);
    layout->addWidget(m_devices);

    m_key = new QLabel(this);
    m_key->setObjectName(QStringLiteral("LabelClave"));
    m_key->setWordWrap(true);
    m_key->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_key);

    auto *pairing = new QHBoxLayout;
    m_pair = new QPushButton(QStringLiteral("Emparejar"), this);
    m_pair->setObjectName(QStringLiteral("ButtonEmparejar"));
    m_accept = new QPushButton(QStringLiteral("Aceptar emparejamiento"), this);
    m_accept->setObjectName(QStringLiteral("ButtonAceptarPar"));
    m_refuse = new QPushButton(QStringLiteral("Rechazar"), this);
    m_refuse->setObjectName(QStringLiteral("ButtonRechazarPar"));
    pairing->addWidget(m_pair);
    pairing->addWidget(m_accept);
    pairing->addWidget(m_refuse);
    pairing->addStretch(1);
    layout->addLayout(pairing);

    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("LabelAviso"));
    m_notice->setWordWrap(true);
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->hide();
    layout->addWidget(m_notice);

    m_phone = new QLabel(this);
    m_phone->setObjectName(QStringLiteral("LabelMovil"));
    m_phone->setAlignment(Qt::AlignCenter);
    // The name is the one the device announces on the network: shown as it is.
    m_phone->setTextFormat(Qt::PlainText);
    m_phone->setAccessibleName(QStringLiteral("Teléfono emparejado"));
    QFont bold = m_phone->font();
    bold.setBold(true);
    m_phone->setFont(bold);
    layout->addWidget(m_phone);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_ok = new QPushButton(QStringLiteral("Ok"), this);
    m_ok->setObjectName(QStringLiteral("ButtonOk"));
    m_ok->setEnabled(false);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    m_cancel->setObjectName(QStringLiteral("Button1"));
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);

    connect(m_devices, &QListWidget::currentItemChanged, this, [this] { showCurrent(); });
    connect(m_pair, &QPushButton::clicked, this, [this] { act(&TPhoneLinkHost::requestPair); });
    connect(m_accept, &QPushButton::clicked, this, [this] { act(&TPhoneLinkHost::acceptPairing); });
    connect(m_refuse, &QPushButton::clicked, this, [this] { act(&TPhoneLinkHost::rejectPairing); });
    // The id is read before hiding. No further check is made here: Ok is only enabled for a device
    // whose ready flag was set.
    connect(m_ok, &QPushButton::clicked, this, [this] {
        const QString id = currentDevice();
        hide();
        emit accepted(id);
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        hide();
        emit cancelled();
    });
    // setLink() only refreshes a visible panel, so a panel being built stays empty until open().
    setLink(link);
    hide();
}

QString TPairingPanel::installText()
{
    return QStringLiteral(
        "Los SMS se envían desde un teléfono Android con KDE Connect, que no está en marcha en este equipo. "
        "Instale KDE Connect en el equipo (en Debian: «apt install --no-install-recommends kdeconnect») y "
        "la aplicación KDE Connect en el teléfono (F-Droid o Google Play); con los dos en la misma red, "
        "vuelva a abrir este panel para emparejar el teléfono.");
}

void TPairingPanel::setLink(TPhoneLinkHost *link)
{
    // The old link's signals are cut, so a replaced link no longer updates this panel. m_link is a
    // QPointer, so a deleted link reads as null here and everywhere below.
    if (m_link)
        disconnect(m_link, nullptr, this, nullptr);
    m_link = link;
    if (m_link) {
        // Every answer (and every question sent) is shown as it comes.
        connect(m_link, &TPhoneLinkHost::stateChanged, this, [this] {
            // Answers that arrive while the panel is hidden are dropped; open() refreshes anyway.
            if (isVisible())
                framework::safeCall([this] { refresh(); });
        });
        connect(m_link, &TPhoneLinkHost::pairingFailed, this, [this](const QString &, const QString &error) {
            if (isVisible())
                showNotice(QStringLiteral("No se ha podido emparejar: %1").arg(error));
        });
        // A request the service refused is shown as any failed action of a window.
        connect(m_link, &TPhoneLinkHost::requestFailed, this, [this](const QString &error) {
            if (isVisible())
                framework::safeCall([&error] { throw EPellimoreError(error); });
        });
    }
    if (isVisible())
        refresh();
}

void TPairingPanel::open(const QString &preferredId)
{
    m_preferred = preferredId;
    // Emptying the list leaves no current item, so refresh() falls back to preferredId instead of
    // the device chosen at an earlier opening.
    m_devices->clear();
    m_notice->hide();
    // Asked again; what the link answered last is shown meanwhile.
    if (m_link)
        m_link->refresh();
    refresh();
    show();
    raise();
    centre();
    m_cancel->setFocus();
}

void TPairingPanel::dismiss()
{
    hide();
}

void TPairingPanel::centre()
{
    if (!parentWidget())
        return;
    adjustSize();
    // Integer halves of the free space: in an 800x600 parent, a 460x300 panel moves to (170, 150).
    move((parentWidget()->width() - width()) / 2, (parentWidget()->height() - height()) / 2);
}

QString TPairingPanel::currentDevice() const
{
    const QListWidgetItem *item = m_devices->currentItem();
    return item ? item->data(IdRole).toString() : QString();
}

void TPairingPanel::showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->setVisible(!text.isEmpty());
    centre();
}

void TPairingPanel::refresh()
{
    const bool pending = m_link && m_link->isPending();
    const bool available = m_link && m_link->isAvailable();
    const QList<TPhoneDevice> devices = available ? m_link->devices() : QList<TPhoneDevice>();
    // The chosen id is read before the list is rebuilt; just after open() nothing is chosen and
    // the preferred id is used.
    QString current = currentDevice();
    if (current.isEmpty())
        current = m_preferred;
    m_devices->setEnabled(available);
    {
        // Without the blocker, clearing and refilling would emit currentItemChanged and run
        // showCurrent() on a half-built list. It runs once at the end instead.
        const QSignalBlocker block(m_devices);
        m_devices->clear();
        for (const TPhoneDevice &d : devices) {
            QString state;
            // A pending request wins over the other states. A paired phone that is out of reach
            // gets its own label; a paired, reachable one shows as "name (emparejado)".
            if (d.pairRequested)
                state = QStringLiteral("pide emparejarse");
            else if (!d.paired)
                state = QStringLiteral("sin emparejar");
            else if (!d.reachable)
                state = QStringLiteral("emparejado, no accesible");
            else
                state = QStringLiteral("emparejado");
            auto *item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(d.name, state), m_devices);
            item->setData(IdRole, d.id);
            item->setData(ReadyRole, d.ready());
            item->setData(PairedRole, d.paired);
            item->setData(RequestRole, d.pairRequested);
            item->setData(ReachableRole, d.reachable);
            item->setData(NameRole, d.name);
        }
        // The device chosen before stays chosen; else a phone that asks to pair,
        // else the first that can send.
        int row = -1;
        for (int i = 0; i < m_devices->count() && row < 0; ++i)
            if (m_devices->item(i)->data(IdRole).toString() == current)
                row = i;
        // Each loop stops once a row is found, so an earlier rule wins. For example, with the
        // previous choice gone, item 1 asking to pair and item 3 ready, row 1 is chosen. When no
        // item matches any rule, the first row is used.
        for (int role : {int(RequestRole), int(ReadyRole)})
            for (int i = 0; i < m_devices->count() && row < 0; ++i)
                if (m_devices->item(i)->data(role).toBool())
                    row = i;
        if (row < 0 && m_devices->count() > 0)
            row = 0;
        m_devices->setCurrentRow(row);
    }
    // Looking for devices while KDE Connect runs, and while its first answer is
    // awaited. Without KDE Connect nothing is being looked for: the panel says
    // how to set it up instead.
    const bool unanswered = pending && !(m_link && m_link->isKnown());
    m_searching->setVisible(available || unanswered);
    m_indicator->setVisible(available || unanswered);
    // Notices by case: none while the first answer is awaited, the install text when the link is
    // not available, and the no-phone text for an empty list. Otherwise only those two texts are
    // cleared, so a pairing error shown through pairingFailed stays.
    if (unanswered)
        showNotice({});
    else if (!available)
        showNotice(installText());
    else if (devices.isEmpty())
        showNotice(QStringLiteral("No se encuentra ningún teléfono. Abra KDE Connect en el teléfono, conectado a la "
                                  "misma red que este equipo."));
    else if (m_notice->text() == installText() || m_notice->text().startsWith(QStringLiteral("No se encuentra")))
        showNotice({});
    // Called explicitly because the blocked list sent no currentItemChanged.
    showCurrent();
}

void TPairingPanel::showCurrent()
{
    const QListWidgetItem *item = m_devices->currentItem();
    const bool reachable = item && item->data(ReachableRole).toBool();
    const bool paired = item && item->data(PairedRole).toBool();
    const bool request = item && item->data(RequestRole).toBool();
    const bool ready = item && item->data(ReadyRole).toBool();
    // Pairing can only be requested for a reachable, unpaired phone that is not already asking.
    // While it asks, Accept and Refuse take the place of Pair.
    m_pair->setEnabled(reachable && !paired && !request);
    m_accept->setVisible(request);
    m_refuse->setVisible(request);
    m_pair->setVisible(!request);
    QString key;
    // A verification key is shown only for a reachable, unpaired phone; an empty key hides the
    // label.
    if (item && reachable && !paired && m_link)
        key = TPhoneLink::shortKey(m_link->verificationKey(item->data(IdRole).toString()));
    m_key->setText(key.isEmpty() ? QString()
                                 : QStringLiteral("Clave de verificación: %1 (compruebe que el teléfono muestra la misma)")
                                       .arg(key));
    m_key->setVisible(!key.isEmpty());
    // Ok and the name depend on the ready flag stored by refresh(). Focus moves to Ok so the
    // chosen phone can be confirmed at once.
    m_phone->setText(ready ? item->data(NameRole).toString() : QString());
    m_ok->setEnabled(ready);
    if (ready)
        m_ok->setFocus();
    // The key and notice lines change the panel's height, so it is centred again.
    centre();
}

void TPairingPanel::act(void (TPhoneLinkHost::*what)(const QString &))
{
    const QString id = currentDevice();
    // With nothing chosen, or no link, no request is sent.
    if (id.isEmpty() || !m_link)
        return;
    // Done on the link's thread; the answer shows when it comes.
    showNotice({});
    (m_link->*what)(id);
}
