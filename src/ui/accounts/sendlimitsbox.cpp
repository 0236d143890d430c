/*
 * Builds the box of three recipient limits with a proposal beside them. watch() hooks the SMTP
 * server and address inputs so that every change reruns propose(). propose() asks
 * engine::proposedLimits and shows the label and the button only when a provider is named. The
 * button writes the proposed numbers into the inputs the way typing would, so whatever the form
 * binds through inputs() stores them.
 */
#include "sendlimitsbox.h"

#include "engine/senders/sendlimits.h"
#include "framework/windowsetup.h"

#include <QFormLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

QLineEdit *limitInput(QWidget *parent, const QString &name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    // Zero and negative numbers cannot be typed; an empty input shows the placeholder and stands
    // for no limit.
    edit->setValidator(new QIntValidator(1, 100000000, edit));
    edit->setPlaceholderText(QStringLiteral("sin límite"));
    return edit;
}

QString shown(int value)
{
    // A limit of 0 or less becomes an empty input, so a provider with no per-minute limit clears
    // that input.
    return value > 0 ? QString::number(value) : QString();
}

}  // namespace

TSendLimitsBox::TSendLimitsBox(QWidget *parent)
    : QGroupBox(QStringLiteral("Límites de envío del servidor"), parent),
      m_perMinute(limitInput(this, QStringLiteral("EditMaxPerMinute"))),
      m_perHour(limitInput(this, QStringLiteral("EditMaxPerHour"))),
      m_perDay(limitInput(this, QStringLiteral("EditMaxPerDay"))),
      m_proposal(new QLabel(this)),
      m_use(new QPushButton(QStringLiteral("Usar estos límites"), this))
{
    setObjectName(QStringLiteral("BoxSendLimits"));
    auto *form = new QFormLayout(this);
    form->addRow(framework::buddyLabel(QStringLiteral("Máximo de destinatarios por minuto:"), m_perMinute), m_perMinute);
    form->addRow(framework::buddyLabel(QStringLiteral("Máximo de destinatarios por hora:"), m_perHour), m_perHour);
    form->addRow(framework::buddyLabel(QStringLiteral("Máximo de destinatarios por día:"), m_perDay), m_perDay);
    m_proposal->setObjectName(QStringLiteral("LabelProposedLimits"));
    m_proposal->setWordWrap(true);
    m_use->setObjectName(QStringLiteral("ButtonUseProposedLimits"));
    form->addRow(m_proposal);
    form->addRow(m_use);
    m_proposal->hide();
    m_use->hide();
    connect(m_use, &QPushButton::clicked, this, [this] {
        // There is nothing to propose from until watch() has given a server input.
        if (!m_server)
            return;
        const engine::TProposedLimits p =
            engine::proposedLimits(m_server->text(), m_email ? m_email->text() : QString());
        // Written as the user would type them: each input writes its column
        // when it loses the focus.
        const std::pair<QLineEdit *, int> values[] = {
            {m_perMinute, p.limits.perMinute}, {m_perHour, p.limits.perHour}, {m_perDay, p.limits.perDay}};
        for (const auto &[edit, value] : values) {
            // Focusing each input in turn makes the one before it lose the focus. editingFinished
            // is then emitted by hand so that bindings on that signal see the new text.
            edit->setFocus();
            edit->setText(shown(value));
            emit edit->editingFinished();
        }
        // Takes the focus off the per-day input, the last one written.
        m_use->setFocus();
    });
}

QList<QPair<QLineEdit *, QString>> TSendLimitsBox::inputs() const
{
    return {{m_perMinute, QStringLiteral("MaxPerMinute")},
            {m_perHour, QStringLiteral("MaxPerHour")},
            {m_perDay, QStringLiteral("MaxPerDay")}};
}

void TSendLimitsBox::watch(QLineEdit *smtpServer, QLineEdit *email)
{
    m_server = smtpServer;
    m_email = email;
    // A null input is skipped, and propose() then reads it as an empty text.
    for (QLineEdit *edit : {smtpServer, email})
        if (edit)
            connect(edit, &QLineEdit::textChanged, this, &TSendLimitsBox::propose);
    // Shows the proposal for the texts already entered, before any change.
    propose();
}

void TSendLimitsBox::propose()
{
    const engine::TProposedLimits p =
        engine::proposedLimits(m_server ? m_server->text() : QString(), m_email ? m_email->text() : QString());
    QStringList parts;
    if (p.limits.perMinute > 0)
        parts << QStringLiteral("%1 por minuto").arg(p.limits.perMinute);
    if (p.limits.perHour > 0)
        parts << QStringLiteral("%1 por hora").arg(p.limits.perHour);
    if (p.limits.perDay > 0)
        parts << QStringLiteral("%1 por día").arg(p.limits.perDay);
    // A provider name is what makes a proposal; with none, the label is emptied and hidden along
    // with the button.
    const bool known = !p.provider.isEmpty();
    m_proposal->setText(known ? QStringLiteral("Límites publicados por %1: %2.")
                                    .arg(p.provider, parts.join(QStringLiteral(", ")))
                              : QString());
    m_proposal->setVisible(known);
    m_use->setVisible(known);
}
