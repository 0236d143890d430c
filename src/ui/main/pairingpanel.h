#pragma once

#include <QFrame>

class QLabel;
class QPushButton;
class TPairingService;
struct TRemoteProfile;

// The pairing panel (PanelDevices), shown over the main window before an SMS
// campaign starts: it makes the application findable, shows the one-time code
// the phone must enter and, once a phone has paired, its name; "Ok" goes on with
// that phone, "Cancelar" starts nothing.
class TPairingPanel : public QFrame
{
    Q_OBJECT
public:
    explicit TPairingPanel(TPairingService *service, QWidget *parent = nullptr);

    // How long a code stays valid.
    static constexpr int ExpiryMs = 5 * 60 * 1000;

    // Opens pairing (throws EPellimoreError when the service cannot listen) and
    // shows the panel; closing the panel closes pairing.
    void open();
    bool isOpen() const { return isVisible(); }
    // Closes pairing and hides the panel without an answer (the window closes).
    void dismiss();
    // Places the panel in the middle of its parent.
    void centre();

signals:
    void accepted();
    void cancelled();

private:
    void finish(bool ok);
    void openPairing();
    void showNotice(const QString &text);
    void showPhone();
    void showCode(const QString &code);

    TPairingService *m_service;
    QLabel *m_code;
    QLabel *m_phone;
    QLabel *m_notice;
    QPushButton *m_newCode;
    QPushButton *m_ok;
    QPushButton *m_cancel;
};
