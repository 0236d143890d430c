#pragma once

#include <QFrame>
#include <QPointer>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class TPhoneLinkHost;

// The pairing panel (PanelDevices), shown over the main window before an SMS
// campaign starts. It lists the phones KDE Connect reaches that can send texts;
// an unpaired one can be paired ("Emparejar") after comparing the verification
// key shown here with the one on the phone, and a phone's own request to pair is
// accepted or refused here. "Ok" goes on with the chosen phone once it is paired
// and reachable; "Cancelar" starts nothing. Without KDE Connect on the computer
// the panel says how to set it up. The panel shows what the link last answered
// and never waits for it: while a question is on its way it says it is looking
// for devices.
class TPairingPanel : public QFrame
{
    Q_OBJECT
public:
    explicit TPairingPanel(TPhoneLinkHost *phone, QWidget *parent = nullptr);

    void setLink(TPhoneLinkHost *phone);
    // Shows the panel with the phones known now, choosing preferredId if present.
    void open(const QString &preferredId = {});
    bool isOpen() const { return isVisible(); }
    // Hides the panel without an answer (the window closes).
    void dismiss();
    // Places the panel in the middle of its parent.
    void centre();
    // The device chosen in the list (empty: none).
    QString currentDevice() const;

    static QString installText();

signals:
    void accepted(const QString &deviceId);
    void cancelled();

private:
    void refresh();
    void showCurrent();
    void showNotice(const QString &text);
    void act(void (TPhoneLinkHost::*what)(const QString &));

    QPointer<TPhoneLinkHost> m_link;
    QString m_preferred;
    QLabel *m_searching;
    QProgressBar *m_indicator;
    QListWidget *m_devices;
    QLabel *m_key;
    QLabel *m_phone;
    QLabel *m_notice;
    QPushButton *m_pair;
    QPushButton *m_accept;
    QPushButton *m_refuse;
    QPushButton *m_ok;
    QPushButton *m_cancel;
};
