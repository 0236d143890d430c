/*
 * Parses IMAP server responses within fixed limits. readImapLine joins a response line with the
 * literals it announces, putting one NUL byte in the text where each literal stood and keeping the
 * literal's bytes apart. readImapResponse loops over such lines up to the tagged answer and hands
 * EXISTS counts and FETCH items to callbacks. parseFetchItems walks one FETCH list with the
 * Scanner, whose literal index follows the NULs in order. Every broken limit throws
 * EMailProtocolError through violation.
 */
#include "imapreader.h"

#include <cstring>

namespace {

// Caps how many literals one line may hold, apart from their bytes, so a flood of zero-length
// literals still ends.
constexpr size_t kMaxLiteralsPerLine = 1024;

// word must be upper case; only ASCII lower case in text is folded, and text too short for the
// word gives false rather than reading past its end.
bool equalNoCase(const std::string &text, size_t pos, const char *word)
{
    const size_t n = std::strlen(word);
    if (text.size() < pos + n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[pos + i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    return true;
}

[[noreturn]] void violation(const QString &what) { throw EMailProtocolError(what); }

// Walks the text of a response line (literals in place of their NUL bytes).
class Scanner
{
public:
    // Counting the NULs before pos aligns m_literal with the line's literals: a FETCH list that
    // follows one literal starts at literal 1.
    Scanner(const TImapLine &line, size_t pos, const TImapLimits &limits)
        : m_text(line.text), m_literals(line.literals), m_pos(pos), m_limits(limits)
    {
        // Literals before pos belong to what was already read.
        for (size_t i = 0; i < pos && i < m_text.size(); ++i)
            if (m_text[i] == '\0')
                ++m_literal;
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    // Past the end it reports ')', so loops that wait for a closing parenthesis end on a cut-off
    // line instead of running on.
    char peek() const { return atEnd() ? ')' : m_text[m_pos]; }
    void skipSpaces()
    {
        while (!atEnd() && m_text[m_pos] == ' ')
            ++m_pos;
    }
    bool take(char c)
    {
        skipSpaces();
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }

    // An item name, its section and partial range included: "BODY[HEADER.FIELDS (FROM)]<0>".
    std::string name()
    {
        skipSpaces();
        std::string out;
        // Depth follows the brackets, so spaces and parentheses inside a section such as
        // "HEADER.FIELDS (FROM)" stay part of the name.
        int depth = 0;
        while (!atEnd()) {
            const char c = m_text[m_pos];
            if (depth == 0 && (c == ' ' || c == '(' || c == ')'))
                break;
            if (c == '[')
                ++depth;
            else if (c == ']')
                --depth;
            out += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            ++m_pos;
        }
        return out;
    }

    // A value: NIL, a number or atom, a quoted string, a literal or a list
    // (nested lists read without recursion, to a bounded depth, their members
    // flattened into item.list).
    void value(TImapItem &item)
    {
        skipSpaces();
        // At the end of the line the scalar read is empty, since peek alone would report ')'.
        if (peek() != '(' || atEnd()) {
            item.value = scalar();
            return;
        }
        int depth = 0;
        while (!atEnd()) {
            skipSpaces();
            if (atEnd())
                break;
            const char c = m_text[m_pos];
            if (c == '(') {
                // The limit is checked on each opening, so with maxDepth 8 a list nested ten deep
                // throws at its ninth '('.
                if (++depth > m_limits.maxDepth)
                    violation(QStringLiteral("ha enviado listas anidadas a más de %1 niveles").arg(m_limits.maxDepth));
                ++m_pos;
            } else if (c == ')') {
                ++m_pos;
                // Back at depth 0 the value ends at its own closing parenthesis, leaving the rest
                // of the FETCH list to the caller.
                if (--depth == 0)
                    return;
            } else {
                const size_t before = m_pos;
                item.list.push_back(scalar());
                if (m_pos == before)
                    ++m_pos;  // a stray character: never stand still
            }
        }
    }

private:
    std::string scalar()
    {
        std::string out;
        // A NUL stands for the next literal in order; when the line has run out of literals the
        // value is empty.
        if (peek() == '\0') {
            ++m_pos;
            if (m_literal < m_literals.size())
                out = m_literals[m_literal++];
            return out;
        }
        if (peek() == '"') {
            ++m_pos;
            while (!atEnd() && m_text[m_pos] != '"') {
                // A backslash keeps only the character after it, so an escaped quote or backslash
                // is read as that one character.
                if (m_text[m_pos] == '\\' && m_pos + 1 < m_text.size())
                    ++m_pos;
                out += m_text[m_pos++];
            }
            // Skips the closing quote; on an unterminated string this steps past the end, which
            // atEnd treats as the end.
            ++m_pos;
            return out;
        }
        while (!atEnd() && m_text[m_pos] != ' ' && m_text[m_pos] != '(' && m_text[m_pos] != ')')
            out += m_text[m_pos++];
        // Only "NIL" or "nil" read as empty; a mixed-case "Nil" stays text.
        if (out == "NIL" || out == "nil")
            out.clear();
        return out;
    }

    const std::string &m_text;
    const std::vector<std::string> &m_literals;
    size_t m_pos;
    size_t m_literal = 0;
    const TImapLimits &m_limits;
};

}  // namespace

uint32_t mail::imapNumber(const std::string &text, size_t &pos)
{
    uint64_t n = 0;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        n = n * 10 + uint64_t(text[pos] - '0');
        ++pos;
        // Checked after each digit, so "2147483648" throws at its last digit and no run of digits
        // can overflow the 64-bit total.
        if (n > 0x7fffffffu)
            violation(QStringLiteral("ha enviado un número de mensaje fuera de rango"));
    }
    // No digit at all is an error too, so a returned value always came from at least one digit.
    if (pos == start)
        violation(QStringLiteral("ha enviado una respuesta sin el número que debía llevar"));
    return uint32_t(n);
}

TImapLine mail::readImapLine(TLineReader &reader, const TImapLimits &limits)
{
    TImapLine line;
    size_t literalBytes = 0;
    for (;;) {
        const std::string part = reader.line();
        // Each part is bounded by the reader's maxLine; the whole line, joined across literals,
        // may reach twice that.
        if (line.text.size() + part.size() > 2 * reader.maxLine())
            violation(QStringLiteral("ha enviado una línea de más de %1 bytes").arg(qulonglong(2 * reader.maxLine())));
        line.text += part;
        // A literal is announced by "{n}" at the end of the line.
        const std::string &t = line.text;
        // A line not ending in '}' announces no literal and is complete.
        if (t.empty() || t.back() != '}')
            return line;
        const size_t open = t.rfind('{');
        // At least one character must stand between the braces, so "{}" stays text.
        if (open == std::string::npos || open + 2 > t.size() - 1)
            return line;
        size_t size = 0;
        for (size_t i = open + 1; i + 1 < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9')
                return line;  // not a literal after all: "{abc}" is text
            // Checked before it can wrap: a size past the limit is refused as such.
            if (size > (limits.maxLiteral - size_t(t[i] - '0')) / 10)
                violation(QStringLiteral("ha anunciado un bloque de datos de más de %1 bytes")
                              .arg(qulonglong(limits.maxLiteral)));
            // Reached only when the check above passed: with maxLiteral 65536, "{65536}" passes,
            // while "{65537}" throws at its last digit because 6553 > (65536 - 7) / 10 = 6552.
            size = size * 10 + size_t(t[i] - '0');
        }
        literalBytes += size;
        if (literalBytes > limits.maxLineLiterals || line.literals.size() >= kMaxLiteralsPerLine)
            violation(QStringLiteral("ha enviado en una sola respuesta más de %1 bytes de datos")
                          .arg(qulonglong(limits.maxLineLiterals)));
        // The literal's bytes are taken exactly; then "{n}" in the text is replaced by one NUL,
        // and the loop reads the rest of the line that follows the literal.
        line.literals.push_back(reader.take(size));
        line.text.resize(open);
        line.text += '\0';
    }
}

void mail::parseFetchItems(const TImapLine &line, size_t pos, const TImapLimits &limits,
                           const std::function<void(const TImapItem &)> &use)
{
    Scanner scan(line, pos, limits);
    // A value that does not start with '(' yields no items.
    if (!scan.take('('))
        return;
    // Ends at the closing parenthesis, at the line's end, or on an empty name below, so a
    // malformed list stops instead of looping.
    while (!scan.atEnd() && !scan.take(')')) {
        TImapItem item;
        item.name = scan.name();
        if (item.name.empty())
            break;
        scan.value(item);
        use(item);
    }
}

std::string mail::readImapResponse(TLineReader &reader, const std::string &commandTag, const TImapLimits &limits,
                                   const std::function<void(uint32_t)> &exists,
                                   const std::function<void(uint32_t, const TImapItem &)> &fetch, std::string *bye)
{
    // The trailing space keeps tag "A1" from matching a line of tag "A10".
    const std::string tag = commandTag + ' ';
    for (;;) {
        const TImapLine line = readImapLine(reader, limits);
        const std::string &text = line.text;
        if (text.compare(0, tag.size(), tag) == 0)
            return text.substr(tag.size());
        if (text.compare(0, 2, "* ") != 0)
            continue;  // a continuation request: none of our commands asks for one
        // A BYE is recorded and reading goes on; the tagged answer or a failing read still ends
        // the loop.
        if (equalNoCase(text, 2, "BYE")) {
            if (bye)
                *bye = text.substr(2);
            continue;
        }
        // "* n EXISTS", "* n FETCH (...)"; other untagged answers carry no number.
        if (text.size() < 3 || text[2] < '0' || text[2] > '9')
            continue;
        size_t pos = 2;
        const uint32_t number = imapNumber(text, pos);
        // A number not followed by a space is some other untagged shape and is skipped.
        if (pos >= text.size() || text[pos] != ' ')
            continue;
        ++pos;
        if (equalNoCase(text, pos, "EXISTS")) {
            if (exists)
                exists(number);
        } else if (fetch && equalNoCase(text, pos, "FETCH ")) {
            // pos + 6 skips "FETCH " to the list's opening parenthesis; each item is passed on
            // with this line's message number.
            parseFetchItems(line, pos + 6, limits, [&](const TImapItem &item) { fetch(number, item); });
        }
    }
}
