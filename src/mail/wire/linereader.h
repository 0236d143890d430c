#pragma once

// Reading what a mail server sends, with limits: lines of bounded length (the
// search for the line end resumes where it stopped, so a long line is scanned
// once), exact byte counts, and POP3 multi-line answers kept up to a cap. What
// comes from the server is hostile: every limit it breaks ends the session with
// EMailProtocolError.

#include <QString>

#include <vmime/exception.hpp>

#include <cstddef>
#include <string>

// A server broke the protocol or one of our limits. The text says what it did,
// in Spanish, without the server's name (the session puts it in). A vmime
// exception, so that vmime carries it through its TLS layer like its own.
class EMailProtocolError : public vmime::exception
{
public:
    explicit EMailProtocolError(const QString &what) : vmime::exception(what.toStdString()), m_message(what) {}
    ~EMailProtocolError() noexcept override = default;
    QString message() const { return m_message; }
    vmime::exception *clone() const override { return new EMailProtocolError(*this); }
    const char *name() const noexcept override { return "EMailProtocolError"; }

private:
    QString m_message;
};

// Where the bytes come from (a connection, or memory in tests).
class TByteSource
{
public:
    virtual ~TByteSource() = default;
    // Appends at least one byte to buffer, or throws (time-out, stop, connection lost).
    virtual void receive(std::string &buffer) = 0;
};

class TLineReader
{
public:
    static constexpr size_t kDefaultMaxLine = 64 * 1024;

    explicit TLineReader(TByteSource &source, size_t maxLine = kDefaultMaxLine);

    size_t maxLine() const { return m_maxLine; }
    void setMaxLine(size_t maxLine) { m_maxLine = maxLine; }

    // The next line without its line end (CRLF or a bare LF). Throws
    // EMailProtocolError when it is longer than maxLine.
    std::string line();
    // Exactly n bytes (the caller has bounded n).
    std::string take(size_t n);
    // A POP3 multi-line answer up to its "." line, dot-stuffing undone, lines
    // ending as they came: the first cap bytes are kept, the rest is read and
    // dropped (truncated says so). Memory stays within cap whatever is sent.
    std::string multiline(size_t cap, bool *truncated = nullptr);

    // Bytes received and not yet read.
    size_t buffered() const { return m_buffer.size() - m_pos; }

private:
    void fill();

    TByteSource &m_source;
    std::string m_buffer;
    size_t m_pos = 0;      // first byte not yet read
    size_t m_scanned = 0;  // bytes from m_pos on already searched for a line end
    size_t m_maxLine;
};
