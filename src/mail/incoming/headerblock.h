#pragma once

// The one scanner of header text (RFC 5322 section 2.2): a field starts on a
// line that holds a colon and does not start with white space; a line that
// starts with a space or a tab continues the line above it. The mailbox
// sessions' header fields and the reading of returned mail both go through it;
// what each does with a line the rules do not fit (a stray continuation, a line
// without a colon) is its own.
//
// The block is attacker's text: every search stays inside the line it is in,
// so a block is scanned once whatever its lines hold. Nothing is copied.

#include <QByteArrayView>

#include <cstddef>

// One line of a header block, by its offsets in the block.
struct THeaderLine
{
    enum Kind {
        Field,         // has a colon and does not start with white space
        Continuation,  // starts with a space or a tab
        Other          // anything else: an empty line, text without a colon
    };
    Kind kind = Other;
    qsizetype start = 0;    // the line's first byte
    qsizetype colon = -1;   // Field: the line's first colon
    qsizetype textEnd = 0;  // the end of its text: before "\n", and before one '\r' ahead of it (or of the block's end)
    qsizetype next = 0;     // where the next line starts (the block's size after the last line)
};

// A field with its continuation lines.
struct THeaderField
{
    qsizetype start = 0;     // its name's first byte
    qsizetype colon = 0;     // the colon after its name
    qsizetype valueEnd = 0;  // the text end of its last line (its value is colon + 1 .. valueEnd, folds included)
    qsizetype end = 0;       // past the line end of its last line
};

class THeaderScanner
{
public:
    explicit THeaderScanner(QByteArrayView block) : m_block(block) {}

    // The next line; false at the end of the block.
    bool nextLine(THeaderLine &line);
    // The next field with its continuation lines; the lines that belong to no
    // field are passed over. False at the end of the block.
    bool nextField(THeaderField &field);

    QByteArrayView block() const { return m_block; }

private:
    QByteArrayView m_block;
    qsizetype m_pos = 0;
};

namespace mail {
// ASCII comparison of size bytes at a with the zero-terminated b, without
// regard to letter case (field names, capabilities, flags).
bool equalNoCase(const char *a, size_t size, const char *b);
} // namespace mail
