#pragma once

// IMAP responses as the monitor reads them (RFC 3501), with limits a server
// cannot push past: literal sizes checked for overflow and bounded by what the
// command can need, the literals of one line bounded together, nesting of
// parenthesised lists bounded (no recursion), message numbers range-checked.

#include "linereader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TImapLimits
{
    size_t maxLiteral = 64 * 1024;          // one literal
    size_t maxLineLiterals = 256 * 1024;    // all literals of one response line
    int maxDepth = 8;                       // nested parenthesised lists
};

// One item of a FETCH response: "UID 7", "FLAGS (\Seen)", "BODY[...] {n}...".
struct TImapItem
{
    std::string name;               // upper case, section included: "BODY[]<0>"
    std::string value;              // number, atom, string or literal (empty for NIL)
    std::vector<std::string> list;  // the atoms and strings of a parenthesised value, flattened
};

// One response line; each literal's place in the text holds a NUL byte.
struct TImapLine
{
    std::string text;
    std::vector<std::string> literals;
};

namespace mail {
// Reads one response line with its literals.
TImapLine readImapLine(TLineReader &reader, const TImapLimits &limits);

// Reads the responses to the command of that tag up to its tagged answer.
// exists receives each "* n EXISTS", fetch each item of each "* n FETCH (...)".
// Returns the tagged answer's text after the tag ("OK ...", "NO ...", "BAD ...").
// "* BYE" before it is kept in bye. Throws EMailProtocolError on a broken limit.
std::string readImapResponse(TLineReader &reader, const std::string &tag, const TImapLimits &limits,
                             const std::function<void(uint32_t)> &exists,
                             const std::function<void(uint32_t, const TImapItem &)> &fetch, std::string *bye = nullptr);

// The items of the parenthesised list of a FETCH response, from pos (at "(").
void parseFetchItems(const TImapLine &line, size_t pos, const TImapLimits &limits,
                     const std::function<void(const TImapItem &)> &use);

// A message number or count: 1 to 2^31 - 1 digits only. Throws EMailProtocolError.
uint32_t imapNumber(const std::string &text, size_t &pos);
} // namespace mail
