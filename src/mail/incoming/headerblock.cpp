/*
 * Splits a header block into lines by their offsets and joins each field line with the indented
 * lines after it. nextField reads through nextLine and shares its cursor, so the two advance
 * through the block together. equalNoCase compares field names without regard to ASCII letter
 * case.
 */
#include "headerblock.h"

#include <cstring>

bool THeaderScanner::nextLine(THeaderLine &line)
{
    const qsizetype size = m_block.size();
    if (m_pos >= size)
        return false;
    const char *data = m_block.data();
    const qsizetype start = m_pos;
    // The search is bounded by what is left of the block, so a last line without '\n' ends at the
    // block's end; next is then the size, and the following call returns false.
    const void *newline = std::memchr(data + start, '\n', size_t(size - start));
    const qsizetype eol = newline ? static_cast<const char *>(newline) - data : size;
    line.start = start;
    line.next = newline ? eol + 1 : size;
    // The eol > start test keeps data[eol - 1] inside the line: for an empty line "\n", eol equals
    // start and textEnd stays there.
    line.textEnd = eol > start && data[eol - 1] == '\r' ? eol - 1 : eol;
    line.colon = -1;
    // This is tested before the colon, so an indented line that holds a colon is still a
    // Continuation.
    if (data[start] == ' ' || data[start] == '\t') {
        line.kind = THeaderLine::Continuation;
    } else if (const void *colon = std::memchr(data + start, ':', size_t(eol - start))) {
        line.kind = THeaderLine::Field;
        line.colon = static_cast<const char *>(colon) - data;
    } else {
        line.kind = THeaderLine::Other;
    }
    m_pos = line.next;
    return true;
}

bool THeaderScanner::nextField(THeaderField &field)
{
    THeaderLine line;
    do {
        if (!nextLine(line))
            return false;
    } while (line.kind != THeaderLine::Field);
    field.start = line.start;
    field.colon = line.colon;
    field.valueEnd = line.textEnd;
    field.end = line.next;
    // The value runs on over the lines that start with white space.
    while (m_pos < m_block.size() && (m_block[m_pos] == ' ' || m_block[m_pos] == '\t')) {
        nextLine(line);
        field.valueEnd = line.textEnd;
        field.end = line.next;
    }
    return true;
}

bool mail::equalNoCase(const char *a, size_t size, const char *b)
{
    for (size_t i = 0; i < size; ++i) {
        if (!b[i])
            return false;
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    // All of b must be matched: "From" with size 4 against "From-X" reaches b[4] == '-' and gives
    // false.
    return !b[size];
}
