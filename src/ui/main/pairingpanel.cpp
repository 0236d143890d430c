#include "pairingpanel.h"

#include "engine/pairing/pairingservice.h"
#include "framework/safecall.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

TPairingPanel::TPairingPanel(TPairingService *service, QWidget *parent)
    : QFrame(parent), m_service(service)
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

    auto *searching = new QLabel(QStringLiteral("Buscando dispositivos..."), this);
    searching->setObjectName(QStringLiteral("LabelBuscando"));
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("LabelAviso"));
    m_notice->setWordWrap(true);
    m_notice->hide();
    auto *indicator = new QProgressBar(this);
    indicator->setObjectName(QStringLiteral("AniBuscando"));
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setMaximumHeight(10);
    indicator->setAccessibleName(QStringLiteral("Buscando dispositivos"));
    layout->addWidget(searching);
    layout->addWidget(indicator);
    layout->addWidget(m_notice);

    auto *codeCaption = new QLabel(QStringLiteral("Escriba este código en el teléfono:"), this);
    m_code = new QLabel(this);
    m_code->setObjectName(QStringLiteral("LabelCodigo"));
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont big = m_code->font();
    big.setPointSize(qMax(36, big.pointSize() * 4));
    big.setBold(true);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    m_code->setFont(big);
    codeCaption->setBuddy(m_code);
    m_code->setAccessibleName(QStringLiteral("Código de emparejamiento"));
    layout->addWidget(codeCaption);
    layout->addWidget(m_code);

    m_phone = new QLabel(this);
    m_phone->setObjectName(QStringLiteral("LabelMovil"));
    m_phone->setAlignment(Qt::AlignCenter);
    m_phone->setAccessibleName(QStringLiteral("Teléfono emparejado"));
    QFont bold = m_phone->font();
    bold.setBold(true);
    m_phone->setFont(bold);
    layout->addWidget(m_phone);

    auto *buttons = new QHBoxLayout;
    m_newCode = new QPushButton(QStringLiteral("Nuevo código"), this);
    m_newCode->setObjectName(QStringLiteral("ButtonCodigo"));
    m_newCode->hide();
    buttons->addWidget(m_newCode);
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

    connect(m_ok, &QPushButton::clicked, this, [this] { finish(true); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { finish(false); });
    connect(m_service, &TPairingService::paired, this, [this] {
        if (isVisible())
            showPhone();
    });
    connect(m_service, &TPairingService::unpaired, this, [this] {
        if (isVisible())
            showPhone();
    });
    connect(m_service, &TPairingService::pairingCodeChanged, this, &TPairingPanel::showCode);
    connect(m_service, &TPairingService::pairingClosed, this, [this] {
        if (isVisible())
            showNotice(QStringLiteral("El código ha caducado. Pulse «Nuevo código» para emparejar otro teléfono."));
    });
    connect(m_service, &TPairingService::pairingRefused, this, [this](const QString &peer, int attemptsLeft) {
        if (!isVisible())
            return;
        showNotice(attemptsLeft > 0
                       ? QStringLiteral("%1 ha escrito un código incorrecto.").arg(peer)
                       : QStringLiteral("Demasiados códigos incorrectos. Pulse «Nuevo código» para volver a intentarlo."));
    });
    connect(m_newCode, &QPushButton::clicked, this, [this] { qSafeCall([this] { openPairing(); }); });
    hide();
}

void TPairingPanel::openPairing()
{
    // Phones may pair only while the panel is shown.
    m_service->openPairing(ExpiryMs);
    m_notice->hide();
    m_newCode->hide();
    showCode(m_service->pairingCode());
}

void TPairingPanel::showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->show();
    m_newCode->setVisible(!m_service->isPairingOpen());
    adjustSize();
    centre();
}

void TPairingPanel::open()
{
    openPairing();
    showPhone();
    adjustSize();
    centre();
    show();
    raise();
    m_cancel->setFocus();
}

void TPairingPanel::centre()
{
    if (!parentWidget())
        return;
    adjustSize();
    move((parentWidget()->width() - width()) / 2, (parentWidget()->height() - height()) / 2);
}

void TPairingPanel::showPhone()
{
    // The first paired phone is the one that sends the texts.
    const QList<TRemoteProfile> phones = m_service->remoteProfiles();
    m_phone->setText(phones.isEmpty() ? QString() : phones.first().name);
    m_ok->setEnabled(!phones.isEmpty());
    if (!phones.isEmpty())
        m_ok->setFocus();
}

void TPairingPanel::showCode(const QString &code)
{
    m_code->setText(code);
}

void TPairingPanel::dismiss()
{
    m_service->closePairing();
    hide();
}

void TPairingPanel::finish(bool ok)
{
    m_service->closePairing();
    hide();
    if (ok)
        emit accepted();
    else
        emit cancelled();
}
