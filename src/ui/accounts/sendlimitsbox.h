#pragma once

#include <QGroupBox>
#include <QList>
#include <QPair>

class QLabel;
class QLineEdit;
class QPushButton;

// The account's limits of recipients per minute, hour and day (empty: no
// limit), and, when its SMTP server is a provider that publishes its limits,
// those limits proposed with a button that fills them in.
class TSendLimitsBox : public QGroupBox
{
    Q_OBJECT
public:
    explicit TSendLimitsBox(QWidget *parent = nullptr);

    // The three inputs and the ACCOUNTS columns they edit, for the form to bind.
    QList<QPair<QLineEdit *, QString>> inputs() const;
    // Follows the account's SMTP server and address inputs for the proposal.
    void watch(QLineEdit *smtpServer, QLineEdit *email);

private:
    void propose();
    QLineEdit *m_perMinute;
    QLineEdit *m_perHour;
    QLineEdit *m_perDay;
    QLabel *m_proposal;
    QPushButton *m_use;
    QLineEdit *m_server = nullptr;
    QLineEdit *m_email = nullptr;
};
