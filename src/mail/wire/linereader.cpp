/*
 * Buffers bytes from a TByteSource and cuts them into lines, exact byte counts and POP3 multi-line
 * answers. m_pos marks the first unread byte, and fill drops everything before it and appends
 * more. m_scanned lets line resume its search for '\n' where the previous pass stopped.
 */
#include "linereader.h"

#include <algorithm>

TLineReader::TLineReader(TByteSource &source, size_t maxLine) : m_source(source), m_maxLine(maxLine) {}

void TLineReader::fill()
{
    // What was read goes before more comes (one move per fill, of what is left).
    if (m_pos > 0) {
        // Erasing here keeps the buffer down to unread bytes plus what arrives, instead of growing
        // over the whole session.
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    const size_t before = m_buffer.size();
    m_source.receive(m_buffer);
    // receive must append at least one byte; an empty receive is treated as a protocol error, so
    // no caller spins forever.
    if (m_buffer.size() == before)
        throw EMailProtocolError(QStringLiteral("la conexión no entregó datos"));
}

std::string TLineReader::line()
{
    for (;;) {
        const size_t eol = m_buffer.find('\n', m_pos + m_scanned);
        if (eol != std::string::npos) {
            size_t end = eol;
            // A CR just before the LF is dropped too: "abc\r\n" and "abc\n" both give "abc".
            if (end > m_pos && m_buffer[end - 1] == '\r')
                --end;
            if (end - m_pos > m_maxLine)
                break;
            std::string text = m_buffer.substr(m_pos, end - m_pos);
            m_pos = eol + 1;
            m_scanned = 0;
            return text;
        }
        // Remembering how far was searched avoids rescanning a long partial line after each fill;
        // past maxLine with no '\n' the line is refused before more is read.
        m_scanned = m_buffer.size() - m_pos;
        if (m_scanned > m_maxLine)
            break;
        fill();
    }
    throw EMailProtocolError(QStringLiteral("ha enviado una línea de más de %1 bytes").arg(qulonglong(m_maxLine)));
}

std::string TLineReader::take(size_t n)
{
    // Reads until n bytes are buffered; readImapLine bounds n with its literal limits before
    // calling.
    while (m_buffer.size() - m_pos < n)
        fill();
    std::string out = m_buffer.substr(m_pos, n);
    m_pos += n;
    m_scanned = 0;
    return out;
}

std::string TLineReader::multiline(size_t cap, bool *truncated)
{
    std::string out;
    bool dropped = false;
    bool lineStart = true;
    m_scanned = 0;
    for (;;) {
        if (m_pos >= m_buffer.size()) {
            fill();
            continue;
        }
        if (lineStart && m_buffer[m_pos] == '.') {
            // ".", ".\r\n" or ".\n" ends the answer; any other dot is stuffing.
            const size_t available = m_buffer.size() - m_pos;
            // Whether a dot ends the answer needs 2 bytes, or 3 when a CR follows it, so more is
            // read first.
            if (available < 2 || (m_buffer[m_pos + 1] == '\r' && available < 3)) {
                fill();
                continue;
            }
            if (m_buffer[m_pos + 1] == '\n') {
                m_pos += 2;
                break;
            }
            if (m_buffer[m_pos + 1] == '\r' && m_buffer[m_pos + 2] == '\n') {
                m_pos += 3;
                break;
            }
            // Any other dot is the stuffing dot and is dropped: "..x" gives ".x".
            ++m_pos;
        }
        lineStart = false;
        const size_t eol = m_buffer.find('\n', m_pos);
        const size_t end = eol == std::string::npos ? m_buffer.size() : eol + 1;
        // Bytes past cap are consumed but not kept: with cap 10 and 4 bytes kept, a 9-byte line
        // keeps 6 and sets dropped.
        const size_t room = cap > out.size() ? cap - out.size() : 0;
        const size_t count = end - m_pos;
        out.append(m_buffer, m_pos, std::min(room, count));
        dropped = dropped || count > room;
        m_pos = end;
        // A piece without '\n' leaves lineStart false, so a dot at the start of the next fill
        // counts as mid-line.
        lineStart = eol != std::string::npos;
    }
    if (truncated)
        *truncated = dropped;
    return out;
}
