/*
 * Runs IMAP commands by hand on vmime's own connection. imapSend sends a command through the
 * store's IMAPConnection and sets the limits and time budget for it. imapRead then reads the
 * answer with readImapResponse, through a TSocketChannel that is built once on the connection's
 * socket. imapRun pairs the two, and imapFetch, imapSelect, uidOf and imapHeaders build FETCH,
 * EXAMINE/SELECT and header commands on top of them. The Impl state they share is limits (set by
 * each send, used by the read after it), exists (updated by any EXISTS line), selected, separator,
 * and the uids map that both header reads and UID lookups fill.
 */
#include "mailboxsession_p.h"

#include "mail/incoming/headerblock.h"
#include "mail/incoming/headerfields.h"

#include <QMap>

#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/imap/IMAPUtils.hpp>

#include <algorithm>

using mail::headerfields::readFields;
using mail::headerfields::tellingFields;

vmime::shared_ptr<vmime::net::imap::IMAPConnection> TMailboxSession::Impl::imapConnection()
{
    // Null when the store is not an IMAP store, which lets abandon fall back to the POP3
    // connection.
    auto imap = vmime::dynamicCast<vmime::net::imap::IMAPStore>(store);
    return imap ? imap->getConnection() : nullptr;
}

void TMailboxSession::Impl::imapRun(const std::string &name, const std::string &text, const FetchUse &use,
                                    const TImapLimits &commandLimits, qint64 budget)
{
    // Sending and reading are split because imapHeaders sends its own command and then reads with
    // readHeaders on the returned tag; here they simply run in order.
    const std::string tag = imapSend(text, commandLimits, budget);
    imapRead(name, tag, use);
}

std::string TMailboxSession::Impl::imapSend(const std::string &text, const TImapLimits &commandLimits, qint64 budget)
{
    auto connection = imapConnection();
    // The vmime not_connected thrown here reaches the callers' rethrow like any other vmime error.
    if (!connection || !connection->isConnected())
        throw vmime::exceptions::not_connected();
    // The reader is made once and kept, so bytes it buffered past one tagged answer are still
    // there for the next read; close resets it with the connection.
    if (!reader)
        reader = std::make_unique<TSocketChannel>(vmime::constCast<vmime::net::socket>(connection->getSocket()));
    // Stored in the Impl because imapRead, called separately, reads with whatever limits the last
    // send set.
    limits = commandLimits;
    connection->sendCommand(vmime::net::imap::IMAPCommand::createCommand(text));
    // A budget of zero leaves the handler's budget unchanged; a budget from budgetFor lets a large
    // fetch run longer than a small one.
    if (budget > 0 && reader->source.handler())
        reader->source.handler()->setBudget(budget);
    // The connection's tag, read after sending, is the one imapRead waits for.
    return std::string(*connection->getTag());
}

void TMailboxSession::Impl::imapRead(const std::string &name, const std::string &commandTag, const FetchUse &use)
{
    const std::string said = mail::readImapResponse(
        reader->reader, commandTag, limits,
        [this](uint32_t n) {
            // Every EXISTS seen during any command updates the count that messageCount returns for
            // IMAP.
            exists = int(n);
        },
        [&use](uint32_t n, const TImapItem &item) {
            if (use)
                use(int(n), item);
        });
    // Only a status starting with OK, in any case, succeeds; NO, BAD or anything else throws.
    if (said.size() >= 2 && (said[0] == 'O' || said[0] == 'o') && (said[1] == 'K' || said[1] == 'k'))
        return;
    // The whole status line ("NO [NONEXISTENT] ..."): its status and code
    // tell what the refusal means.
    throw vmime::exceptions::command_error(name, said, "bad response");
}

// Any failure, a lost connection included, becomes false; close calls this for UID EXPUNGE and
// goes on with its teardown either way.
bool TMailboxSession::Impl::imapCommand(const std::string &text)
{
    try {
        imapRun(text, text);
        return true;
    } catch (...) {
        return false;
    }
}

void TMailboxSession::Impl::imapFetch(std::vector<size_t> numbers, const std::string &items, const FetchUse &use,
                                      const TImapLimits &fetchLimits)
{
    // Sorting and removing duplicates gives binary_search below the sorted vector it needs, e.g.
    // {5,3,3} becomes {3,5}.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // The time budget grows with the number of distinct messages asked for, through budgetFor.
    imapRun("FETCH",
            "FETCH "
                + vmime::net::imap::IMAPUtils::messageSetToSequenceSet(vmime::net::messageSet::byNumber(numbers))
                + " (" + items + ")",
            [&](int n, const TImapItem &item) {
                if (std::binary_search(numbers.begin(), numbers.end(), size_t(n)))
                    use(n, item);  // not an unasked flag update of another message
            },
            fetchLimits, budgetFor(qint64(numbers.size()), fetchLimits));
}

qint64 TMailboxSession::Impl::budgetFor(qint64 count, const TImapLimits &fetchLimits)
{
    // Default budget plus one maximal literal and one maximal line per message: with maxLiteral
    // 65536 and the 65536-byte default line, 3 messages add 3 × 131072 = 393216.
    return mail::mailplatform::TTimeoutHandler::kDefaultBudget
        + count * (qint64(fetchLimits.maxLiteral) + qint64(TLineReader::kDefaultMaxLine));
}

void TMailboxSession::Impl::imapSelect(const vmime::net::folder::path &path, bool readOnly)
{
    // Cleared first so that a failed EXAMINE or SELECT leaves nothing marked as selected; close
    // only expunges when selected is true.
    selected = false;
    // The levels are joined with the server's separator and quoted as one IMAP string.
    const std::string mailbox = vmime::net::imap::IMAPUtils::quoteString(
        vmime::net::imap::IMAPUtils::pathToString(separator, path));
    const std::string command = readOnly ? "EXAMINE" : "SELECT";
    imapRun(command, command + " " + mailbox);
    selected = true;
}

QString TMailboxSession::Impl::uidOf(int n)
{
    // Numbers already known, from an earlier lookup or from readHeaders, need no FETCH; the map is
    // cleared by close.
    if (!uids.contains(n))
        imapFetch({size_t(n)}, "UID", [this](int number, const TImapItem &item) {
            if (item.name == "UID" && !item.value.empty())
                uids.insert(number, QString::fromStdString(item.value));
        });
    // Empty when the server sent no UID for n, and deleteMessage then refuses to flag it.
    return uids.value(n);
}

std::string TMailboxSession::Impl::headerCommand(int first, int last) const
{
    // The telling fields only, peeked: BODY.PEEK leaves the read state alone (a
    // plain BODY[...] would mark every message read), and the long trace fields
    // neither travel nor get parsed.
    std::string fields;
    // The names are joined with single spaces: two fields A and B give "A B".
    for (const std::string &name : tellingFields())
        fields += (fields.empty() ? "" : " ") + name;
    return "FETCH " + std::to_string(first) + ':' + std::to_string(last)
        + " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + fields + ")])";
}

QList<TMailHeader> TMailboxSession::Impl::readHeaders(const std::string &tag, int first, int last)
{
    QMap<int, TMailHeader> byNumber;
    imapRead("FETCH", tag, [&byNumber, first, last](int n, const TImapItem &item) {
        if (n < first || n > last)
            return;  // an unasked flag update of another message
        // operator[] creates the header on a message's first item, so the items of one message
        // gather into the same entry.
        TMailHeader &h = byNumber[n];
        h.number = n;
        if (item.name == "UID") {
            h.uid = QString::fromStdString(item.value);
        } else if (item.name == "FLAGS") {
            // Reset, then ORed over every flag, compared case-insensitively, so the last FLAGS
            // item of a message decides.
            h.deletedFlag = false;
            for (const std::string &flag : item.list)
                h.deletedFlag = h.deletedFlag || mail::equalNoCase(flag.data(), flag.size(), "\\Deleted");
        } else if (item.name == "RFC822.SIZE") {
            h.size = QByteArray::fromStdString(item.value).toLongLong();
        } else if (item.name.compare(0, 5, "BODY[") == 0) {
            readFields(item.value, h);
            // The fields as the server keeps them, without the empty line that
            // closes the block.
            h.raw = QByteArray::fromStdString(item.value);
            // "From: x\r\n\r\n" becomes "From: x\r\n"; a block of only "\r\n\r\n" chops to "\r\n"
            // and is then cleared below.
            while (h.raw.endsWith("\r\n\r\n"))
                h.raw.chop(2);
            if (h.raw == "\r\n")
                h.raw.clear();
        }
    });
    QList<TMailHeader> result;
    // QMap iterates in key order, so the result is sorted by message number whatever order the
    // server answered in.
    for (auto it = byNumber.cbegin(); it != byNumber.cend(); ++it) {
        if (!it->uid.isEmpty())
            uids.insert(it.key(), it->uid);
        result << *it;
    }
    return result;
}

QList<TMailHeader> TMailboxSession::Impl::imapHeaders(int first, int last)
{
    // Header literals are capped at kHeaderLiteralMax, and the line's literals together at that
    // plus kLiteralSlack; the budget counts last - first + 1 messages, e.g. 10 for 1:10.
    TImapLimits headerLimits;
    headerLimits.maxLiteral = kHeaderLiteralMax;
    headerLimits.maxLineLiterals = kHeaderLiteralMax + kLiteralSlack;
    return readHeaders(imapSend(headerCommand(first, last), headerLimits,
                                budgetFor(qint64(last) - first + 1, headerLimits)),
                       first, last);
}
