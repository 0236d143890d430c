#include "mailboxsession_p.h"

#include "linereader.h"
#include "mail/incoming/headerblock.h"
#include "mail/incoming/headerfields.h"

#include <vmime/net/pop3/POP3Store.hpp>

#include <algorithm>
#include <limits>

using mail::headerfields::isTellingField;
using mail::headerfields::readFields;
using mail::headerfields::tellingFieldText;
using mail::mailplatform::TSocketChannel;

TMailHeader TMailboxSession::Impl::headerOf(const vmime::shared_ptr<vmime::net::message> &msg, int n)
{
    TMailHeader result;
    result.number = n;
    auto header = msg->getHeader();
    readFields(*header, result);
    // Only the fields the monitor reads are written back out: generating the whole
    // header (long trace fields) would cost more than its parsing.
    for (const auto &field : header->getFieldList())
        if (isTellingField(field->getName()))
            result.raw += QByteArray::fromStdString(field->generate()) + "\r\n";
    return result;
}

namespace {

// A POP3 number ("1", a size): digits only, at most max. Throws EMailProtocolError.
qint64 pop3Number(const std::string &text, size_t &pos, qint64 max)
{
    const size_t start = pos;
    qint64 n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        n = n * 10 + (text[pos++] - '0');
        if (n > max)
            throw EMailProtocolError(QStringLiteral("ha enviado un número fuera de rango"));
    }
    if (pos == start)
        throw EMailProtocolError(QStringLiteral("ha enviado una respuesta sin el número que debía llevar"));
    return n;
}

}  // namespace

TSocketChannel &TMailboxSession::Impl::popChannel(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection)
{
    if (!popReader)
        popReader = std::make_unique<TSocketChannel>(connection->getSocket());
    return *popReader;
}

vmime::shared_ptr<vmime::net::pop3::POP3Connection> TMailboxSession::Impl::pop3Connection()
{
    auto pop = vmime::dynamicCast<vmime::net::pop3::POP3Store>(store);
    auto connection = pop ? pop->getConnection() : nullptr;
    if (!connection || !connection->isConnected())
        throw vmime::exceptions::not_connected();
    return connection;
}

// Sends a POP3 command that may bring up to budget bytes (0: a command's
// default) and reads its status line; throws command_error unless it is +OK.
void TMailboxSession::Impl::pop3Command(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection,
                                         const std::string &command, qint64 budget)
{
    TSocketChannel &channel = popChannel(connection);
    connection->getSocket()->send(command + "\r\n");
    if (budget > 0 && channel.source.handler())
        channel.source.handler()->setBudget(budget);
    const std::string status = channel.reader.line();
    if (status.compare(0, 3, "+OK") != 0)
        throw vmime::exceptions::command_error(command.substr(0, command.find(' ')), status);
}

// The store's connection when the server takes pipelined commands (its CAPA
// answer names PIPELINING, RFC 2449); asked once.
vmime::shared_ptr<vmime::net::pop3::POP3Connection> TMailboxSession::Impl::pop3Pipelining()
{
    auto connection = pop3Connection();
    if (popPipelining < 0) {
        popPipelining = 0;
        try {
            pop3Command(connection, "CAPA");
        } catch (const vmime::exceptions::command_error &) {
            return nullptr;  // no CAPA: no pipelining either
        }
        const std::string capabilities = popReader->reader.multiline(64 * 1024);
        size_t pos = 0;
        while (pos < capabilities.size()) {
            size_t end = capabilities.find('\n', pos);
            if (end == std::string::npos)
                end = capabilities.size();
            const size_t word = std::min(end, capabilities.find_first_of(" \r", pos));
            if (mail::equalNoCase(capabilities.data() + pos, word - pos, "PIPELINING"))
                popPipelining = 1;
            pos = end + 1;
        }
    }
    return popPipelining == 1 ? connection : nullptr;
}

// Message sizes from one LIST, read once.
void TMailboxSession::Impl::pop3Sizes(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection)
{
    if (!popSizes.isEmpty())
        return;
    constexpr qint64 kListMax = 64 * 1024 * 1024;
    pop3Command(connection, "LIST", kListMax + mail::mailplatform::TTimeoutHandler::kDefaultBudget);
    const std::string list = popReader->reader.multiline(size_t(kListMax));
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos)
            end = list.size();
        const std::string line = list.substr(pos, end - pos);
        pos = end + 1;
        size_t at = 0;
        const qint64 n = pop3Number(line, at, kMaxMessages);
        while (at < line.size() && line[at] == ' ')
            ++at;
        popSizes.insert(int(n), pop3Number(line, at, std::numeric_limits<qint64>::max() / 16));
    }
}

// Headers by TOP n 0, sent a window of commands at a time and read back in order.
// Every response of a window is read even after a refusal, so that the
// connection stays in step for the commands that follow.
QList<TMailHeader> TMailboxSession::Impl::pop3Headers(const vmime::shared_ptr<vmime::net::pop3::POP3Connection> &connection,
                                                      int first, int last)
{
    pop3Sizes(connection);
    auto socket = connection->getSocket();
    constexpr int kWindow = 100;
    QList<TMailHeader> result;
    for (int from = first; from <= last; from += kWindow) {
        const int to = std::min(last, from + kWindow - 1);
        std::string commands;
        for (int n = from; n <= to; ++n)
            commands += "TOP " + std::to_string(n) + " 0\r\n";
        TSocketChannel &channel = popChannel(connection);
        socket->send(commands);
        if (channel.source.handler())
            channel.source.handler()->setBudget(mail::mailplatform::TTimeoutHandler::kDefaultBudget
                                                + qint64(to - from + 1) * qint64(kPopHeaderMax + TLineReader::kDefaultMaxLine));
        std::string refused;
        for (int n = from; n <= to; ++n) {
            const std::string status = channel.reader.line();
            if (status.compare(0, 3, "+OK") != 0) {
                if (refused.empty())
                    refused = status;
                continue;
            }
            const std::string block = channel.reader.multiline(kPopHeaderMax);
            TMailHeader h;
            h.number = n;
            h.size = popSizes.value(n, -1);
            readFields(block, h);
            h.raw = tellingFieldText(block);
            result << h;
        }
        if (!refused.empty())
            throw vmime::exceptions::command_error("TOP", refused);
    }
    return result;
}

// RETR, keeping the first maxBytes bytes (all of it up to kMaxWholeMessage when
// maxBytes is 0): the rest is read and dropped as it comes.
QByteArray TMailboxSession::Impl::pop3Retrieve(int n, int maxBytes)
{
    auto connection = pop3Connection();
    pop3Sizes(connection);
    const qint64 listed = popSizes.value(n, -1);
    const qint64 cap = maxBytes > 0 ? maxBytes : kMaxWholeMessage;
    const qint64 expected = listed >= 0 ? std::max(listed + listed / 8, cap) : kMaxWholeMessage;
    pop3Command(connection, "RETR " + std::to_string(n), expected + mail::mailplatform::TTimeoutHandler::kDefaultBudget);
    return QByteArray::fromStdString(popReader->reader.multiline(size_t(cap)));
}
