/*
 * Builds the editor for one mail account, whose inputs are bound by bindField to columns of the
 * ACCOUNTS row, and the list window that hosts it. Changing the account type, the encryption or
 * the OAuth provider rewrites related fields through proposePorts and proposeProvider, which first
 * submit the inputs and then work on field values. Verification runs in TAccountVerifier and
 * reports through its finished signal. OAuth sign-in runs in a TOAuthSignIn whose tokens are kept
 * with the data module's secrets. The list window seeds new rows with defaults and asks before
 * deleting an account that campaigns still use.
 */
#include "accountsform.h"

#include "accountverifier.h"
#include "core/datamodule.h"
#include "core/errors.h"
#include "core/query.h"
#include "framework/qdbcontrols.h"
#include "framework/qmemorytable.h"
#include "framework/safecall.h"
#include "framework/secretfields.h"
#include "framework/windowsetup.h"
#include "sendlimitsbox.h"
#include "mail/oauth/oauthsignin.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The object name is how findChild reaches the edit later; the sending limits box is given
// EditSMTPServer and EditEmail this way.
QLineEdit *textInput(QWidget *parent, const QString &name, bool password = false)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

void addRow(QFormLayout *form, const QString &label, QWidget *input)
{
    form->addRow(framework::buddyLabel(label, input), input);
}

// Both strings are HTML-escaped because the label renders rich text, and the palette fixes black
// on white whatever the desktop theme.
QLabel *heading(QWidget *parent, const QString &title, const QString &line)
{
    auto *band = new QLabel(parent);
    band->setObjectName(QStringLiteral("LabelHeading"));
    band->setTextFormat(Qt::RichText);
    band->setText(QStringLiteral("<b>%1</b><br>%2").arg(title.toHtmlEscaped(), line.toHtmlEscaped()));
    band->setAutoFillBackground(true);
    QPalette p = band->palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    band->setPalette(p);
    band->setContentsMargins(12, 8, 12, 8);
    return band;
}

} // namespace

// Builds a heading band, two columns of group boxes over a tab widget, and a bottom bar with the
// verification controls and the Aceptar and Cancelar buttons (results 1 and 2). The verifier is a
// child of the form, so it lives as long as the form does.
TQDBFormAccounts::TQDBFormAccounts(QWidget *parent)
    : TQDBForm(parent), m_verifier(new TAccountVerifier(this))
{
    setObjectName(QStringLiteral("FormAccounts"));
    resize(800, 486);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 8);
    root->addWidget(heading(this, QStringLiteral("Configuración de cuentas de correo electrónico"),
                            QStringLiteral("Valores necesarios para la cuenta de correo funcione.")));

    auto *body = new QHBoxLayout;
    body->setContentsMargins(8, 0, 8, 0);
    root->addLayout(body, 1);

    auto *left = new QVBoxLayout;
    body->addLayout(left, 1);
    // Each group box goes into the given column, and its form layout is returned so the rows that
    // follow land in that box.
    auto group = [this](QBoxLayout *into, const QString &title) {
        auto *box = new QGroupBox(title, this);
        auto *form = new QFormLayout(box);
        into->addWidget(box);
        return form;
    };

    QFormLayout *general = group(left, QStringLiteral("Información general"));
    auto *accountName = textInput(this, QStringLiteral("EditAccountName"));
    addRow(general, QStringLiteral("Nombre de la cuenta:"), accountName);
    bindField(accountName, QStringLiteral("AccountName"));

    QFormLayout *user = group(left, QStringLiteral("Información sobre el usuario"));
    // Each pair gives a label and a column name. The edit is named Edit plus the column, so
    // EditEmail exists for findChild below. The labels are char literals in UTF-8, hence fromUtf8.
    for (const auto &[label, field] : {std::pair{"Su nombre:", "EmailName"},
                                       {"Dirección de correo electrónico:", "Email"},
                                       {"Responder a la dirección:", "ReplyToEmail"}}) {
        auto *edit = textInput(this, QStringLiteral("Edit") + QLatin1String(field));
        addRow(user, QString::fromUtf8(label), edit);
        bindField(edit, QLatin1String(field));
    }

    QFormLayout *server = group(left, QStringLiteral("Información del servidor"));
    auto *accountType = new TQDBComboBox(this);
    accountType->setObjectName(QStringLiteral("ComboAccountType"));
    // Only the POP3 item is told apart by the port and server proposals; IMAP and Microsoft
    // Exchange both get the IMAP ports and server.
    accountType->addItems({QStringLiteral("POP3"), QStringLiteral("IMAP"), QStringLiteral("Microsoft Exchange")});
    addRow(server, QStringLiteral("Tipo de cuenta:"), accountType);
    bindField(accountType, QStringLiteral("AccountType"));
    // POP3Server holds the incoming server whatever the account type; proposeProvider writes an
    // IMAP server into it too.
    for (const auto &[label, field] : {std::pair{"Servidor de correo entrante:", "POP3Server"},
                                       {"Servidor de correo saliente (SMTP):", "SMTPServer"}}) {
        auto *edit = textInput(this, QStringLiteral("Edit") + QLatin1String(field));
        addRow(server, QString::fromUtf8(label), edit);
        bindField(edit, QLatin1String(field));
    }

    auto *right = new QVBoxLayout;
    body->addLayout(right, 1);
    QFormLayout *login = group(right, QStringLiteral("Información de inicio de sesión"));
    auto *popUser = textInput(this, QStringLiteral("EditPOP3UserName"));
    addRow(login, QStringLiteral("Nombre de usuario:"), popUser);
    bindField(popUser, QStringLiteral("POP3UserName"));
    auto *popPassword = textInput(this, QStringLiteral("EditPOP3Password"), true);
    addRow(login, QStringLiteral("Contraseña:"), popPassword);
    bindField(popPassword, QStringLiteral("POP3Password"));
    auto *popSpa = new TQDBCheckBox(
        QStringLiteral("Requerir inicio de sesión utilizando Autenticación de contraseña segura (SPA)"), this);
    popSpa->setObjectName(QStringLiteral("CheckPOP3SPA"));
    login->addRow(popSpa);
    bindField(popSpa, QStringLiteral("POP3SPA"));
    // Providers that no longer take passwords are signed in to with OAuth 2.0.
    auto *authMethod = new TQDBComboBox(this);
    authMethod->setObjectName(QStringLiteral("ComboAuthMethod"));
    // showSignIn and proposeProvider compare the stored value with mail::authOAuth2, so the items
    // must stay these two values.
    authMethod->addItems({mail::authPassword(), mail::authOAuth2()});
    addRow(login, QStringLiteral("Método de inicio de sesión:"), authMethod);
    bindField(authMethod, QStringLiteral("AuthMethod"));

    auto *tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("PageControl"));
    right->addWidget(tabs, 1);

    // Outgoing server.
    auto *outgoing = new QWidget(tabs);
    auto *outForm = new QFormLayout(outgoing);
    auto *smtpAut = new TQDBCheckBox(QStringLiteral("Mi servidor de salida (SMTP) requiere autenticación"), outgoing);
    smtpAut->setObjectName(QStringLiteral("CheckSMTPAut"));
    outForm->addRow(smtpAut);
    bindField(smtpAut, QStringLiteral("SMTPAut"));
    // The server's port and encryption are on the first page: a port the user
    // cannot see is a port nobody checks.
    auto *smtpSsl = new TQDBComboBox(outgoing);
    smtpSsl->setObjectName(QStringLiteral("ComboSMTPUseSSL"));
    // The empty first item means no encryption, which qSmtpPortFor maps to port 25.
    smtpSsl->addItems({QString(), QStringLiteral("SSL"), QStringLiteral("TLS")});
    smtpSsl->setToolTip(QStringLiteral("SSL: conexión cifrada desde el principio (puerto 465); "
                                       "TLS: cifrado con STARTTLS (puerto 587)"));
    addRow(outForm, QStringLiteral("Usar conexión cifrada:"), smtpSsl);
    bindField(smtpSsl, QStringLiteral("SMTPUseSSL"));
    auto *smtpPort = textInput(outgoing, QStringLiteral("EditSMTPPort"));
    addRow(outForm, QStringLiteral("Puerto SMTP:"), smtpPort);
    bindField(smtpPort, QStringLiteral("SMTPPort"));
    auto *smtpUser = textInput(outgoing, QStringLiteral("EditSMTPUserName"));
    addRow(outForm, QStringLiteral("Nombre de usuario:"), smtpUser);
    bindField(smtpUser, QStringLiteral("SMTPUserName"));
    auto *smtpPassword = textInput(outgoing, QStringLiteral("EditSMTPPassword"), true);
    addRow(outForm, QStringLiteral("Contraseña:"), smtpPassword);
    bindField(smtpPassword, QStringLiteral("SMTPPassword"));
    // SMTPSPA is neither shown nor written.
    auto *smtpSpa = new QCheckBox(QStringLiteral("Requerir Autenticación de contraseña segura (SPA)"), outgoing);
    smtpSpa->setObjectName(QStringLiteral("CheckSMTPSPA"));
    smtpSpa->hide();
    auto *pauseMessages = textInput(outgoing, QStringLiteral("EditPauseMessages"));
    addRow(outForm, QStringLiteral("Pausar envío cada:"), pauseMessages);
    bindField(pauseMessages, QStringLiteral("PauseMessages"));
    auto *pauseTime = textInput(outgoing, QStringLiteral("EditPauseTime"));
    addRow(outForm, QStringLiteral("Pausar durante:"), pauseTime);
    bindField(pauseTime, QStringLiteral("PauseTime"));
    // Each input of the box is bound to its own column. watch is given the server and address
    // edits by object name, so those edits must be created before this point.
    auto *sendLimits = new TSendLimitsBox(outgoing);
    outForm->addRow(sendLimits);
    for (const auto &[input, field] : sendLimits->inputs())
        bindField(input, field);
    sendLimits->watch(findChild<QLineEdit *>(QStringLiteral("EditSMTPServer")), findChild<QLineEdit *>(QStringLiteral("EditEmail")));
    tabs->addTab(outgoing, QStringLiteral("Servidor de salida"));

    // Advanced.
    auto *advanced = new QWidget(tabs);
    auto *advLayout = new QVBoxLayout(advanced);
    auto *inBox = new QGroupBox(QStringLiteral("Servidor de entrada"), advanced);
    auto *inForm = new QFormLayout(inBox);
    auto *popPort = textInput(inBox, QStringLiteral("EditPOP3Port"));
    addRow(inForm, QStringLiteral("Puerto:"), popPort);
    bindField(popPort, QStringLiteral("POP3Port"));
    auto *popSsl = new TQDBCheckBox(QStringLiteral("Este servidor precisa una conexión cifrada (SSL)"), inBox);
    popSsl->setObjectName(QStringLiteral("CheckPOP3UseSSL"));
    inForm->addRow(popSsl);
    bindField(popSsl, QStringLiteral("POP3UseSSL"));
    auto *leave = new TQDBCheckBox(QStringLiteral("Dejar una copia de los mensajes en el servidor"), inBox);
    leave->setObjectName(QStringLiteral("CheckLeaveMessage"));
    inForm->addRow(leave);
    bindField(leave, QStringLiteral("LeaveMessage"));
    auto *imapIn = textInput(inBox, QStringLiteral("EditImapInBox"));
    addRow(inForm, QStringLiteral("Carpeta de entrada:"), imapIn);
    bindField(imapIn, QStringLiteral("ImapInBox"));
    // The row is hidden, but the edit stays bound to ImapInBox.
    inForm->setRowVisible(imapIn, false);
    advLayout->addWidget(inBox);

    // Not shown: the folder for sent copies is not used by this system.
    auto *imapSent = textInput(advanced, QStringLiteral("EditImapSentBox"));
    imapSent->hide();
    bindField(imapSent, QStringLiteral("ImapSentBox"));

    auto *timeBox = new QGroupBox(QStringLiteral("Tiempo de espera del servidor"), advanced);
    auto *timeForm = new QFormLayout(timeBox);
    auto *timeOut = textInput(timeBox, QStringLiteral("EditTimeOut"));
    addRow(timeForm, QStringLiteral("Duración:"), timeOut);
    bindField(timeOut, QStringLiteral("TimeOut"));
    advLayout->addWidget(timeBox);
    advLayout->addStretch(1);
    tabs->addTab(advanced, QStringLiteral("Avanzadas"));

    // OAuth 2.0: the provider, its endpoints and scope, the registered
    // application's client identity, and the sign-in in the system browser.
    auto *oauthPage = new QWidget(tabs);
    oauthPage->setObjectName(QStringLiteral("PageOAuth"));
    auto *oauthForm = new QFormLayout(oauthPage);
    auto *provider = new TQDBComboBox(oauthPage);
    provider->setObjectName(QStringLiteral("ComboOAuthProvider"));
    provider->addItems({mail::providerMicrosoft(), mail::providerGoogle(), mail::providerOther()});
    addRow(oauthForm, QStringLiteral("Proveedor:"), provider);
    bindField(provider, QStringLiteral("OAuthProvider"));
    for (const auto &[label, field] : {std::pair{"URL de autorización:", "OAuthAuthorizeUrl"},
                                       {"URL del token:", "OAuthTokenUrl"},
                                       {"Ámbitos (scope):", "OAuthScope"},
                                       {"ID de cliente (client ID):", "OAuthClientId"},
                                       {"Secreto de cliente:", "OAuthClientSecret"}}) {
        auto *edit = textInput(oauthPage, QStringLiteral("Edit") + QLatin1String(field));
        addRow(oauthForm, QString::fromUtf8(label), edit);
        bindField(edit, QLatin1String(field));
    }
    m_signInButton = new QPushButton(QStringLiteral("Iniciar sesión..."), oauthPage);
    m_signInButton->setObjectName(QStringLiteral("ButtonSignIn"));
    // With autoDefault off, the button does not become the default button when it has focus.
    m_signInButton->setAutoDefault(false);
    m_signInStatus = new QLabel(oauthPage);
    m_signInStatus->setObjectName(QStringLiteral("LabelSignIn"));
    m_signInStatus->setWordWrap(true);
    oauthForm->addRow(m_signInButton, m_signInStatus);
    tabs->addTab(oauthPage, QStringLiteral("OAuth 2.0"));
    // QComboBox::activated fires only on a choice made by the user, so loading a record never
    // rewrites its endpoints or servers.
    connect(provider, &QComboBox::activated, this, [this] { framework::safeCall([this] { proposeProvider(); }); });
    connect(m_signInButton, &QPushButton::clicked, this, [this] { framework::safeCall([this] { signIn(); }); });

    // Verification and dialog buttons.
    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(8, 0, 8, 0);
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    m_verified = new QLabel(this);
    m_verified->setObjectName(QStringLiteral("ImageVerified"));
    m_verified->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-ok"), style()->standardIcon(QStyle::SP_DialogApplyButton))
                              .pixmap(iconSize));
    m_verified->setToolTip(QStringLiteral("Cuenta verificada"));
    m_verified->setAccessibleName(QStringLiteral("Cuenta verificada"));
    m_notVerified = new QLabel(this);
    m_notVerified->setObjectName(QStringLiteral("ImageNotVerified"));
    m_notVerified->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-error"), style()->standardIcon(QStyle::SP_DialogCancelButton))
                                 .pixmap(iconSize));
    m_notVerified->setToolTip(QStringLiteral("Cuenta no verificada"));
    m_notVerified->setAccessibleName(QStringLiteral("Cuenta no verificada"));
    m_verifyButton = new QPushButton(QStringLiteral("Verificar cuenta..."), this);
    m_verifyButton->setObjectName(QStringLiteral("Button1"));
    m_verifyButton->setAutoDefault(false);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("ProgressVerify"));
    // A range of 0 to 0 makes the bar a busy indicator with no percentage.
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(120);
    m_progress->setAccessibleName(QStringLiteral("Verificando la cuenta"));
    m_progress->hide();
    m_cancelVerify = new QPushButton(QStringLiteral("Detener verificación"), this);
    m_cancelVerify->setObjectName(QStringLiteral("ButtonCancelVerify"));
    m_cancelVerify->setAutoDefault(false);
    m_cancelVerify->hide();
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("LabelVerifyStatus"));
    m_status->setTextFormat(Qt::PlainText);
    bottom->addWidget(m_verified);
    bottom->addWidget(m_notVerified);
    bottom->addWidget(m_verifyButton);
    bottom->addWidget(m_progress);
    bottom->addWidget(m_cancelVerify);
    bottom->addWidget(m_status, 1);
    bottom->addWidget(addResultButton(QStringLiteral("Aceptar"), 1, QStringLiteral("ButtonAceptar")));
    bottom->addWidget(addResultButton(QStringLiteral("Cancelar"), 2, QStringLiteral("ButtonCancelar")));
    root->addLayout(bottom);

    // The usual port of each choice is proposed when the user changes it, unless
    // the port holds one the user typed.
    connect(smtpSsl, &QComboBox::activated, this, [this] { framework::safeCall([this] { proposePorts(); }); });
    connect(accountType, &QComboBox::activated, this, [this] { framework::safeCall([this] { proposePorts(); }); });
    connect(popSsl, &QCheckBox::clicked, this, [this] { framework::safeCall([this] { proposePorts(); }); });

    connect(m_verifyButton, &QPushButton::clicked, this, [this] { framework::safeCall([this] { Button1Click(); }); });
    connect(m_cancelVerify, &QPushButton::clicked, this, [this] { cancelVerification(); });
    // Verified is set to 1 only on success. Button1Click set it to 0 before the start, so a
    // failure leaves 0. Without a data module the confirmations and the error are not shown, but
    // verificationFinished is still emitted.
    connect(m_verifier, &TAccountVerifier::finished, this, [this](const TAccountVerifier::Result &result) {
        framework::safeCall([&] {
            setVerifying(false);
            TDataModuleMain *dm = core::dataModuleMain();
            if (result.ok) {
                setFieldValue(QStringLiteral("Verified"), 1);
                m_status->setText(QStringLiteral("Cuenta verificada."));
            } else {
                m_status->setText(QStringLiteral("La cuenta no se ha podido verificar."));
            }
            showMarks();
            if (dm) {
                for (const QString &text : result.confirmations)
                    dm->ShowMessage(TMsgKind::Information, dm->qLocalize(text));
                if (!result.ok)
                    dm->ShowMessage(TMsgKind::Error,
                                    dm->qLocalize(QStringLiteral("No se ha podido verificar la cuenta:")) + u'\n'
                                        + result.error);
            }
            emit verificationFinished(result.ok);
        });
    });
}

// Example: SSL gives 465, TLS gives 587, and the empty choice or any other text gives 25.
int TQDBFormAccounts::qSmtpPortFor(const QString &security)
{
    if (security == QLatin1String("SSL"))
        return 465;
    if (security == QLatin1String("TLS"))
        return 587;
    return 25;
}

// Only the exact text POP3 gets the POP3 ports (995 with SSL, 110 without). IMAP, Microsoft
// Exchange and any other type get 993 or 143.
int TQDBFormAccounts::qMailboxPortFor(const QString &accountType, bool ssl)
{
    if (accountType == QLatin1String("POP3"))
        return ssl ? 995 : 110;
    return ssl ? 993 : 143;
}

// Skipped when Tag is 3. The inputs are submitted first so the field values hold the choice just
// made. A port is replaced only when it is empty or one of the usual ports: with TLS chosen and
// SMTPPort 465 it becomes 587, while 2525 stays. Any usual port counts, so an IMAP account holding
// 995 is moved to 993.
void TQDBFormAccounts::proposePorts()
{
    if (Tag == 3)
        return;
    submitInputs();
    const auto proposable = [](const QVariant &port, std::initializer_list<int> usual) {
        const QString text = port.toString().trimmed();
        if (text.isEmpty())
            return true;
        for (int p : usual)
            if (text == QString::number(p))
                return true;
        return false;
    };
    const int smtp = qSmtpPortFor(fieldValue(QStringLiteral("SMTPUseSSL")).toString());
    if (proposable(fieldValue(QStringLiteral("SMTPPort")), {25, 465, 587}))
        setFieldValue(QStringLiteral("SMTPPort"), smtp);
    const QVariant ssl = fieldValue(QStringLiteral("POP3UseSSL"));
    // Null, empty and any value other than "0" count as SSL, so only a stored 0 gives the plain
    // ports 110 or 143.
    const bool boxSsl = ssl.isNull() || ssl.toString().isEmpty() || ssl.toString() != QLatin1String("0");
    const int box = qMailboxPortFor(fieldValue(QStringLiteral("AccountType")).toString(), boxSsl);
    if (proposable(fieldValue(QStringLiteral("POP3Port")), {110, 995, 143, 993}))
        setFieldValue(QStringLiteral("POP3Port"), box);
}

bool TQDBFormAccounts::isVerifying() const
{
    return m_verifier->isRunning();
}

// The verify button stays disabled while Tag is 3, even when no verification runs. Leaving the
// busy state keeps the status text as it is.
void TQDBFormAccounts::setVerifying(bool busy)
{
    m_progress->setVisible(busy);
    m_cancelVerify->setVisible(busy);
    m_verifyButton->setEnabled(!busy && Tag != 3);
    if (busy)
        m_status->setText(QStringLiteral("Verificando la cuenta..."));
}

// Does nothing while a verification runs. Verified is cleared before starting, so a cancelled or
// failed run leaves the account unverified. The account is read from the master row after
// submitInputs, so it holds what the inputs show.
void TQDBFormAccounts::Button1Click()
{
    if (isVerifying())
        return;
    submitInputs();  // the account as entered
    setFieldValue(QStringLiteral("Verified"), 0);
    TDataModuleMain *dm = core::dataModuleMain();
    // The passwords as the inputs hold them (from the password store when it keeps them).
    const TMailAccount account = TMailAccount::fromColumns(masterModel()->record(masterRow()));
    // Without a data module the subject falls back to the untranslated text, and CC and BCC fall
    // back to empty strings.
    const QString subject = dm ? dm->qLocalize(QStringLiteral("Mensaje de prueba")) : QStringLiteral("Mensaje de prueba");
    setVerifying(true);
    // Stays empty for accounts that do not use OAuth.
    std::function<TOAuthResult()> token;
    if (account.usesOAuth()) {
        // The token of the sign-in, or a fresh one asked for on the verification's
        // thread with the refresh token the store keeps for this account.
        const std::shared_ptr<TSecrets> secrets = dm ? dm->secrets() : nullptr;
        const qint64 id = fieldValue(QStringLiteral("ID_ACCOUNTS")).toLongLong();
        const TOAuthAccount oauth = oauthAccount();
        // Captures by value because it runs on the verification's thread after this method has
        // returned. With no secrets it answers SignInAgain without asking the provider.
        token = [secrets, id, oauth]() -> TOAuthResult {
            if (!secrets)
                return {TOAuthResult::SignInAgain, {}, QStringLiteral("No hay ninguna sesión iniciada.")};
            return mail::oauthAccessToken(*secrets, id, oauth);
        };
    }
    m_verifier->start(account, subject, dm ? dm->SettingText(QStringLiteral("CC")) : QString(),
                      dm ? dm->SettingText(QStringLiteral("BCC")) : QString(), token);
}

// The buttons and status are reset at once rather than on finished. showMarks then shows the
// unverified mark, because Button1Click cleared Verified.
void TQDBFormAccounts::cancelVerification()
{
    if (!isVerifying())
        return;
    m_verifier->cancel();
    setVerifying(false);
    m_status->setText(QStringLiteral("Verificación cancelada."));
    showMarks();
}

// Exactly one of the two marks is visible: a nonzero Verified shows the tick, and zero or null
// shows the cross.
void TQDBFormAccounts::showMarks()
{
    const bool verified = fieldValue(QStringLiteral("Verified")).toInt() != 0;
    m_verified->setVisible(verified);
    m_notVerified->setVisible(!verified);
}

// Each time the form is shown it returns to the first tab, clears the last status and resets the
// verification controls. It then shows the marks and the sign-in state of the current record.
void TQDBFormAccounts::FormShow()
{
    TQDBForm::FormShow();
    if (auto *tabs = findChild<QTabWidget *>(QStringLiteral("PageControl")))
        tabs->setCurrentIndex(0);
    m_status->clear();
    setVerifying(false);
    showMarks();
    showSignIn();
}

void TQDBFormAccounts::FormClose()
{
    // A sign-in still waiting for the browser belongs to the record that was open.
    if (m_signIn)
        m_signIn->cancel();
    // A verification still running belongs to the record that was open.
    m_verifier->cancel();
    // Hides the progress and cancel controls at once, without waiting for a finished signal.
    setVerifying(false);
}

// UseTable ties the list to ACCOUNTS, keyed by ID_ACCOUNTS, with this editor and QueryAccounts, or
// with no dataset when there is no data module. TSecretFields::attach is given both password
// columns after the data sources are set, and FormCreate runs last.
TQDBFormListAccounts::TQDBFormListAccounts(QWidget *parent) : TQDBFormList(parent)
{
    setObjectName(QStringLiteral("FormListAccounts"));
    setWindowTitle(QStringLiteral("Cuentas de correo"));
    TDataModuleMain *dm = core::dataModuleMain();
    UseTable(QStringLiteral("ACCOUNTS"), QStringLiteral("ID_ACCOUNTS"), new TQDBFormAccounts(this), QStringLiteral("FormAccounts"),
             dm ? dm->QueryAccounts : nullptr);
    addGridColumn(QStringLiteral("AccountName"), QStringLiteral("Nombre"), 300);
    addGridColumn(QStringLiteral("AccountType"), QStringLiteral("Tipo"), 92);
    SetDataSources();
    TSecretFields::attach(this, {QStringLiteral("SMTPPassword"), QStringLiteral("POP3Password")});
    FormCreate();
}

// Traced: POP3Port is qMailboxPortFor("IMAP", true) = 993 and SMTPPort is qSmtpPortFor("TLS") =
// 587. These match the SSL flag 1 and the TLS choice set beside them, so proposePorts later sees
// usual ports it may replace.
void TQDBFormListAccounts::NewRecord(TQMemoryTable *copy, int row)
{
    // What most providers expect today: IMAP over TLS on 993, SMTP with login and
    // STARTTLS on 587. Every flag holds the value its box shows.
    copy->setValue(row, QStringLiteral("AccountType"), QStringLiteral("IMAP"));
    copy->setValue(row, QStringLiteral("POP3UseSSL"), 1);
    copy->setValue(row, QStringLiteral("POP3Port"), TQDBFormAccounts::qMailboxPortFor(QStringLiteral("IMAP"), true));
    copy->setValue(row, QStringLiteral("POP3SPA"), 0);
    copy->setValue(row, QStringLiteral("LeaveMessage"), 1);
    copy->setValue(row, QStringLiteral("SMTPAut"), 1);
    copy->setValue(row, QStringLiteral("SMTPUseSSL"), QStringLiteral("TLS"));
    copy->setValue(row, QStringLiteral("SMTPPort"), TQDBFormAccounts::qSmtpPortFor(QStringLiteral("TLS")));
    copy->setValue(row, QStringLiteral("PauseMessages"), 0);
    copy->setValue(row, QStringLiteral("PauseTime"), 0);
    copy->setValue(row, QStringLiteral("Verified"), 0);
    copy->setValue(row, QStringLiteral("AuthMethod"), mail::authPassword());
    copy->setValue(row, QStringLiteral("OAuthProvider"), mail::providerMicrosoft());
}

// Counts the campaigns in MAILINGS that use the selected account. With 3 the question uses the
// plural form with 3; with 1 it uses the singular. Any answer but Yes stops the deletion. A
// failing count throws before anything is deleted. A null key, or no data module, goes straight to
// the base deletion.
void TQDBFormListAccounts::DataSetDelete1Execute()
{
    TDataModuleMain *dm = core::dataModuleMain();
    const QVariant key = qGetCurrentValue(sClave);
    if (dm && !key.isNull()) {
        QSqlQuery q(dm->Connection());
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM MAILINGS WHERE ID_ACCOUNTS = :key"));
        q.bindValue(QStringLiteral(":key"), key);
        if (!q.exec())
            throw EPellimoreError(q.lastError().text());
        const int campaigns = q.next() ? q.value(0).toInt() : 0;
        if (campaigns > 0) {
            const QString text = campaigns == 1
                                     ? QStringLiteral("Esta cuenta la usa 1 campaña, que no podrá enviarse sin ella. ¿Desea eliminarla?")
                                     : QStringLiteral("Esta cuenta la usan %1 campañas, que no podrán enviarse sin ella. ¿Desea eliminarla?").arg(campaigns);
            if (dm->ShowMessage(TMsgKind::Confirmation, dm->qLocalize(text), TMsgButtons::YesNo) != TMsgResult::Yes)
                return;
        }
    }
    TQDBFormList::DataSetDelete1Execute();
}

// Called through this static at the moment a sign-in asks, so assigning another function here
// changes where every later sign-in URL goes.
std::function<void(const QUrl &)> TQDBFormAccounts::openBrowser = [](const QUrl &url) {
    QDesktopServices::openUrl(url);
};

// The provider comes from the whole current row. The user is the trimmed SMTPUserName, or the
// trimmed Email when that is empty.
TOAuthAccount TQDBFormAccounts::oauthAccount() const
{
    TOAuthAccount a;
    a.provider = mail::oauthProviderOf(masterModel()->record(masterRow()));
    QString user = fieldValue(QStringLiteral("SMTPUserName")).toString().trimmed();
    if (user.isEmpty())
        user = fieldValue(QStringLiteral("Email")).toString().trimmed();
    a.user = user;
    return a;
}

// Skipped when Tag is 3. The method is switched to OAuth 2.0 for every provider, but the other
// provider keeps the endpoints and servers the user typed. A known provider overwrites the URLs,
// scope, servers, ports and encryption. The client ID and secret are filled only when the ID is
// empty and the preset has one, and the user names only when they are empty and an address is
// present.
void TQDBFormAccounts::proposeProvider()
{
    if (Tag == 3)
        return;
    submitInputs();
    const QString kind = mail::providerKind(fieldValue(QStringLiteral("OAuthProvider")).toString());
    setFieldValue(QStringLiteral("AuthMethod"), mail::authOAuth2());
    if (kind == QLatin1String("other"))
        return;
    // The provider's own endpoints and scope, and its servers, as the usual
    // ports are proposed.
    const TOAuthProvider preset = mail::oauthPreset(kind);
    setFieldValue(QStringLiteral("OAuthAuthorizeUrl"), preset.authorizeUrl);
    setFieldValue(QStringLiteral("OAuthTokenUrl"), preset.tokenUrl);
    setFieldValue(QStringLiteral("OAuthScope"), preset.scope);
    if (fieldValue(QStringLiteral("OAuthClientId")).toString().trimmed().isEmpty() && !preset.clientId.isEmpty()) {
        setFieldValue(QStringLiteral("OAuthClientId"), preset.clientId);
        setFieldValue(QStringLiteral("OAuthClientSecret"), preset.clientSecret);
    }
    const TOAuthServers servers = mail::oauthServers(kind);
    // Only POP3 accounts get the provider's POP3 server and port; every other type gets the IMAP
    // ones.
    const bool pop3 = fieldValue(QStringLiteral("AccountType")).toString() == QLatin1String("POP3");
    setFieldValue(QStringLiteral("SMTPServer"), servers.smtpServer);
    setFieldValue(QStringLiteral("SMTPPort"), servers.smtpPort);
    setFieldValue(QStringLiteral("SMTPUseSSL"), servers.smtpSecurity);
    setFieldValue(QStringLiteral("SMTPAut"), 1);
    setFieldValue(QStringLiteral("POP3Server"), pop3 ? servers.pop3Server : servers.imapServer);
    setFieldValue(QStringLiteral("POP3Port"), pop3 ? servers.pop3Port : servers.imapPort);
    setFieldValue(QStringLiteral("POP3UseSSL"), 1);
    const QString email = fieldValue(QStringLiteral("Email")).toString().trimmed();
    for (const char *userField : {"SMTPUserName", "POP3UserName"})
        if (fieldValue(QLatin1String(userField)).toString().trimmed().isEmpty() && !email.isEmpty())
            setFieldValue(QLatin1String(userField), email);
}

// Ignored while a sign-in runs. The account must be saved (ID above 0) and secrets must be
// available, or it throws. The previous sign-in object is deleted before a new one is made, which
// also drops its connections. The button stays disabled until succeeded or failed fires.
void TQDBFormAccounts::signIn()
{
    if (m_signIn && m_signIn->isRunning())
        return;
    submitInputs();
    TDataModuleMain *dm = core::dataModuleMain();
    const qint64 id = fieldValue(QStringLiteral("ID_ACCOUNTS")).toLongLong();
    if (!dm || !dm->secrets() || id <= 0)
        throw EPellimoreError(QStringLiteral("Guarde la cuenta antes de iniciar sesión."));
    const TOAuthAccount account = oauthAccount();
    delete m_signIn;
    m_signIn = new TOAuthSignIn(account.provider, this);
    m_signIn->setLoginHint(account.user);
    // A timeout of 0 or less leaves the sign-in's own timeout in place.
    if (m_redirectTimeoutMs > 0)
        m_signIn->setRedirectTimeout(m_redirectTimeoutMs);
    m_signInStatus->setText(QStringLiteral("Complete el inicio de sesión en el navegador..."));
    m_signInButton->setEnabled(false);
    connect(m_signIn, &TOAuthSignIn::openBrowser, this, [](const QUrl &url) { openBrowser(url); });
    std::shared_ptr<TSecrets> secrets = dm->secrets();
    connect(m_signIn, &TOAuthSignIn::succeeded, this, [this, secrets, id, account](const TOAuthTokens &tokens) {
        m_signInButton->setEnabled(true);
        // A non-empty result means the tokens are kept only until the application closes, and that
        // text is shown as the reason.
        const QString kept = mail::saveOAuthSignIn(*secrets, id, account, tokens);
        const QString who = tokens.user.isEmpty() ? account.user : tokens.user;
        m_signInStatus->setText(kept.isEmpty()
                                    ? QStringLiteral("Sesión iniciada como %1").arg(who)
                                    : QStringLiteral("Sesión iniciada como %1 (solo hasta que se cierre la aplicación: %2)")
                                          .arg(who, kept));
        emit signInFinished(true);
    });
    connect(m_signIn, &TOAuthSignIn::failed, this, [this](const QString &error) {
        m_signInButton->setEnabled(true);
        m_signInStatus->setText(error);
        emit signInFinished(false);
    });
    m_signIn->start();
}

// The status is cleared for password accounts, when there is no data module or no secrets, and for
// an unsaved record. Otherwise it says whether the secrets hold a sign-in for this account and
// user.
void TQDBFormAccounts::showSignIn()
{
    TDataModuleMain *dm = core::dataModuleMain();
    const bool oauth = fieldValue(QStringLiteral("AuthMethod")).toString() == mail::authOAuth2();
    const qint64 id = fieldValue(QStringLiteral("ID_ACCOUNTS")).toLongLong();
    if (!oauth || !dm || !dm->secrets() || id <= 0) {
        m_signInStatus->clear();
        return;
    }
    const TOAuthAccount account = oauthAccount();
    m_signInStatus->setText(mail::hasOAuthSignIn(*dm->secrets(), id, account)
                                ? QStringLiteral("Sesión iniciada como %1").arg(account.user)
                                : QStringLiteral("No hay ninguna sesión iniciada."));
}
