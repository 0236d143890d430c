#pragma once

#include <QString>
#include <stdexcept>

// The one exception type of the application. Its message is meant for the user
// (Spanish, or the text a connector or server gave); what() gives it as UTF-8.
class EPellimoreError : public std::runtime_error
{
public:
    explicit EPellimoreError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}

    const QString &message() const { return m_message; }

private:
    QString m_message;
};
