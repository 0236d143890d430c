// libFuzzer target for what servers and senders of mail control: the IMAP and
// POP3 protocol readers (fed in small pieces, as a network delivers them) and
// the reading of returned mail, identifications included.
//
// The first byte of an input chooses the reader; the rest is what it reads.
// Built with -DPELLIMORE_FUZZ=ON by clang (see bench/run_fuzz.sh).
#include "mail/incoming/bouncereader.h"
#include "mail/wire/imapreader.h"
#include "mail/wire/linereader.h"
#include "mail/mailidentity.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct EndOfInput
{
};

// Hands out the input a few bytes at a time (sizes taken from the data itself).
class PieceSource : public TByteSource
{
public:
    PieceSource(const char *data, size_t size) : m_data(data), m_size(size) {}
    void receive(std::string &buffer) override
    {
        if (m_pos >= m_size)
            throw EndOfInput();
        const size_t piece = 1 + size_t(static_cast<unsigned char>(m_data[m_pos])) % 61;
        const size_t n = std::min(piece, m_size - m_pos);
        buffer.append(m_data + m_pos, n);
        m_pos += n;
    }

private:
    const char *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

void imap(const char *data, size_t size)
{
    PieceSource source(data, size);
    TLineReader reader(source, 4096);
    TImapLimits limits;
    limits.maxLiteral = 8192;
    limits.maxLineLiterals = 16384;
    size_t items = 0;
    try {
        for (int i = 0; i < 64; ++i)
            mail::readImapResponse(
                reader, "a" + std::to_string(i), limits, [](uint32_t) {},
                [&items](uint32_t, const TImapItem &item) { items += item.list.size() + item.value.size(); });
    } catch (const EMailProtocolError &) {
    } catch (const EndOfInput &) {
    }
}

void pop3(const char *data, size_t size)
{
    PieceSource source(data, size);
    TLineReader reader(source, 4096);
    try {
        for (;;) {
            const std::string status = reader.line();
            if (status.compare(0, 3, "+OK") == 0) {
                bool truncated = false;
                const std::string body = reader.multiline(1000, &truncated);
                if (body.size() > 1000)
                    __builtin_trap();  // the cap must hold
            }
        }
    } catch (const EMailProtocolError &) {
    } catch (const EndOfInput &) {
    }
}

void returned(const char *data, size_t size)
{
    const QByteArray raw(data, qsizetype(size));
    const TReturnReading reading = mail::bouncereader::read(raw, size % 2 == 0);
    mail::bouncereader::classifyHeader(raw);
    const TMailIdentity identity(QByteArray(32, 'f'));
    identity.findIn(raw);
    identity.findIn(reading.decodedParts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0)
        return 0;
    const char *data = reinterpret_cast<const char *>(bytes) + 1;
    switch (bytes[0] % 3) {
    case 0:
        imap(data, size - 1);
        break;
    case 1:
        pop3(data, size - 1);
        break;
    default:
        returned(data, size - 1);
        break;
    }
    return 0;
}
