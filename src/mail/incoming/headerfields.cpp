/*
 * Names the header fields kept for each message and reads subject, sender and X-Failed-Recipients
 * into TMailHeader, from a header vmime has parsed or straight from a raw block. The raw path
 * scans fields with THeaderScanner and trims each value. It takes plain ASCII subjects and simple
 * mailboxes as written, and hands anything else to vmime's parser. tellingFieldText uses the same
 * scan to copy the telling fields as they were written.
 */
#include "headerfields.h"

#include "headerblock.h"
#include "mail/wire/mailplatform.h"

#include <vmime/vmime.hpp>

namespace mail::headerfields {

namespace {

using mailplatform::decodeText;

}  // namespace

const std::vector<std::string> &tellingFields()
{
    // This is a function-local static, built on the first call and shared after that;
    // isTellingField compares these names without regard to letter case.
    static const std::vector<std::string> names{"From", "Subject", "Content-Type", "Return-Path",
                                                "X-Failed-Recipients", "Auto-Submitted", "Precedence",
                                                "X-Autoreply", "X-Autorespond", "X-Autoresponder", "X-Vacation",
                                                "In-Reply-To", "References"};
    return names;
}

bool isTellingField(const std::string &name)
{
    for (const std::string &wanted : tellingFields())
        if (equalNoCase(name.data(), name.size(), wanted.c_str()))
            return true;
    return false;
}

void readFields(const vmime::header &header, TMailHeader &result)
{
    if (auto f = header.findField(vmime::fields::SUBJECT))
        if (auto t = f->getValue<vmime::text>())
            result.subject = decodeText(*t);
    if (auto f = header.findField(vmime::fields::FROM))
        if (auto mb = f->getValue<vmime::mailbox>()) {
            result.fromAddress = QString::fromStdString(mb->getEmail().toString());
            result.fromName = decodeText(mb->getName());
        }
    // The flag is set even when the value cannot be read as text, so a field that is present still
    // marks the header.
    if (auto f = header.findField("X-Failed-Recipients")) {
        result.hasFailedRecipients = true;
        if (auto t = f->getValue<vmime::text>())
            result.failedRecipients = QString::fromStdString(t->getWholeBuffer()).trimmed();
    }
}

namespace {

// Printable ASCII on one line without encoded words: vmime would give it back
// unchanged, so it needs no parsing (most headers are written so).
bool isPlainText(const std::string &value)
{
    for (const char c : value)
        if (c < 0x20 || c > 0x7e)
            return false;
    // A value with "=?" may hold an encoded word, and only vmime decodes those.
    return value.find("=?") == std::string::npos;
}

// "ana@x.es" or "Ana Pérez <ana@x.es>" in plain text, without quotes, comments,
// groups or doubled spaces: its name and address as vmime would read them.
// False for anything else (vmime reads it then).
bool readPlainMailbox(const std::string &value, QString &name, QString &address)
{
    // Quotes, comments, groups, escapes, domain literals and doubled spaces change how vmime reads
    // a mailbox, so any one of them sends the value to vmime.
    if (!isPlainText(value) || value.find_first_of("\"(),;:\\[]") != std::string::npos
        || value.find("  ") != std::string::npos)
        return false;
    const size_t open = value.find('<');
    const size_t close = value.find('>');
    std::string addr = value;
    std::string phrase;
    if (open != std::string::npos || close != std::string::npos) {
        if (open == std::string::npos || close != value.size() - 1 || open > close
            || value.find('<', open + 1) != std::string::npos)
            return false;
        addr = value.substr(open + 1, close - open - 1);
        phrase = value.substr(0, open);
        while (!phrase.empty() && phrase.back() == ' ')
            phrase.pop_back();
    }
    const size_t at = addr.find('@');
    // The address needs exactly one '@' with text on both sides and no space or bracket, and the
    // phrase may hold no '@'. "@x.es", "ana@" and "a@b@c" all go to vmime.
    if (at == 0 || at == std::string::npos || at + 1 >= addr.size() || addr.find('@', at + 1) != std::string::npos
        || addr.find_first_of(" <>") != std::string::npos || phrase.find('@') != std::string::npos)
        return false;
    // Reading as Latin-1 is exact here because isPlainText let only printable ASCII through.
    name = QString::fromLatin1(phrase.data(), qsizetype(phrase.size()));
    address = QString::fromLatin1(addr.data(), qsizetype(addr.size()));
    return true;
}

}  // namespace

namespace {

QByteArrayView viewOf(const std::string &block) { return QByteArrayView(block.data(), qsizetype(block.size())); }

// A field's name as written, without the white space before its colon.
std::string nameOf(const std::string &block, const THeaderField &field)
{
    std::string name = block.substr(size_t(field.start), size_t(field.colon - field.start));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    return name;
}

}  // namespace

void readFields(const std::string &block, TMailHeader &result)
{
    // Stray continuations, empty lines and lines without a field name are passed over.
    THeaderScanner scanner(viewOf(block));
    THeaderField field;
    while (scanner.nextField(field)) {
        size_t valueStart = size_t(field.colon) + 1;
        size_t valueEnd = size_t(field.valueEnd);
        // Spaces and tabs are trimmed at both ends only. A folded value keeps its inner line
        // breaks, so isPlainText refuses it and vmime reads it.
        while (valueStart < valueEnd && (block[valueStart] == ' ' || block[valueStart] == '\t'))
            ++valueStart;
        while (valueEnd > valueStart && (block[valueEnd - 1] == ' ' || block[valueEnd - 1] == '\t'))
            --valueEnd;
        const std::string name = nameOf(block, field);
        const auto is = [&name](const char *wanted) { return equalNoCase(name.data(), name.size(), wanted); };
        const std::string value = valueStart < valueEnd ? block.substr(valueStart, valueEnd - valueStart) : std::string();
        // The checks on result let the first field of each name decide, as long as the caller
        // passes a result with those members still unset.
        if (is("Subject") && result.subject.isNull()) {
            if (isPlainText(value)) {
                result.subject = QString::fromLatin1(value.data(), qsizetype(value.size()));
            } else {
                vmime::text t;
                t.parse(value);
                result.subject = decodeText(t);
            }
        } else if (is("From") && result.fromAddress.isNull()) {
            // On refusal readPlainMailbox has written neither name nor address, so vmime's reading
            // fills both.
            if (!readPlainMailbox(value, result.fromName, result.fromAddress)) {
                vmime::mailbox mb;
                mb.parse(value);
                result.fromAddress = QString::fromStdString(mb.getEmail().toString());
                result.fromName = decodeText(mb.getName());
            }
        } else if (is("X-Failed-Recipients") && !result.hasFailedRecipients) {
            vmime::text t;
            t.parse(value);
            // The flag, not the value, records that the field was read, because the value may be
            // empty.
            result.hasFailedRecipients = true;
            result.failedRecipients = QString::fromStdString(t.getWholeBuffer()).trimmed();
        }
    }
}

QByteArray tellingFieldText(const std::string &block)
{
    QByteArray out;
    THeaderScanner scanner(viewOf(block));
    THeaderField field;
    while (scanner.nextField(field))
        if (isTellingField(nameOf(block, field)))
            out.append(block.data() + field.start, field.end - field.start);
    return out;
}

}  // namespace headerfields
