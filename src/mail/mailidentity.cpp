/*
 * Makes, checks and finds sealed identifications of the form
 * pm1.<campaign>.<nonce>.<recipient>.<seal>, and writes them into a message header. make draws a
 * random nonce, base32-encodes it and the recipient, and seals all three fields with HMAC-SHA256
 * cut to 15 bytes. verify splits the text with parseAt, decodes the base32 parts and compares a
 * recomputed seal. findIn scans any text for "pm1." and passes each bounded candidate to verify.
 * mailIdentitySecret reads or creates the database secret, which must be at least 16 bytes before
 * anything verifies.
 */
#include "mailidentity.h"

#include "core/errors.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
// 5 bytes are 40 bits, exactly 8 base32 characters, so the nonce carries no padding bits.
constexpr int kNonceBytes = 5;     // 8 characters
// 15 bytes are 120 bits, exactly 24 characters of 5 bits, so the seal text has no padding either.
constexpr int kSealBytes = 15;     // 120 bits, 24 characters
constexpr int kSealChars = 24;
constexpr int kNonceChars = 8;
constexpr int kMaxRecipientBytes = 320;
// 320 bytes are 2560 bits, which gives 512 characters; the +4 rounds a partial last group up.
constexpr int kMaxRecipientChars = (kMaxRecipientBytes * 8 + 4) / 5;
// At most nine digits keeps the parsed campaign below 10^9, so it always fits in an int.
constexpr int kMaxCampaignDigits = 9;

// Emits 5 bits per character, most significant first, with no '=' padding. Leftover bits are
// shifted left so the unused low bits are zero. For example, the byte 0xff gives '7' for its top 5
// bits, then 111 padded to 11100 (28) gives '4'.
QByteArray base32(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    quint32 buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0)
        out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// Either letter case is accepted, so an identification that a mail system upper-cased still
// decodes.
int base32Value(char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

// Null when a character is not of the alphabet or the padding bits are not zero
// (each text has exactly one reading).
bool unbase32(const char *text, int size, QByteArray &out)
{
    out.clear();
    quint32 buffer = 0;
    int bits = 0;
    for (int i = 0; i < size; ++i) {
        const int v = base32Value(text[i]);
        if (v < 0)
            return false;
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            out += char((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    // Leftovers of 5 bits or more (a character that adds no byte) and any non-zero padding bit are
    // refused, so only the text that base32 would produce is accepted. For example, 24 characters
    // hold 120 bits, which is exactly 15 bytes with 0 bits left over.
    return bits < 5 && (buffer & ((1u << bits) - 1)) == 0;
}

bool isBase32(char c) { return base32Value(c) >= 0; }

// Length of the run of base32 characters at pos, up to max + 1.
int runOfBase32(const QByteArray &text, int pos, int max)
{
    int n = 0;
    while (pos + n < text.size() && n <= max && isBase32(text.at(pos + n)))
        ++n;
    return n;
}

// Every byte is compared and the XORs are ORed together, so the time taken does not depend on
// where two seals first differ.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= quint8(a.at(i)) ^ quint8(b.at(i));
    return diff == 0;
}

// Parses an identification starting at pos ("pm1." already matched there);
// end receives where it stops.
bool parseAt(const QByteArray &text, int pos, int &campaign, QByteArray &nonce, QByteArray &recipient,
             QByteArray &sealText, int &end)
{
    // Skips "pm1."; the loop reads up to ten digits, and the check after it rejects a tenth.
    int p = pos + 4;
    int digits = 0;
    qint64 number = 0;
    while (p < text.size() && digits <= kMaxCampaignDigits && text.at(p) >= '0' && text.at(p) <= '9') {
        number = number * 10 + (text.at(p) - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || digits > kMaxCampaignDigits || p >= text.size() || text.at(p) != '.')
        return false;
    campaign = int(number);
    ++p;
    // runOfBase32 returns 9 for a run longer than 8, so a nonce must be exactly 8 characters
    // followed by a dot.
    if (runOfBase32(text, p, kNonceChars) != kNonceChars || p + kNonceChars >= text.size()
        || text.at(p + kNonceChars) != '.')
        return false;
    nonce = text.mid(p, kNonceChars);
    p += kNonceChars + 1;
    const int rlen = runOfBase32(text, p, kMaxRecipientChars);
    // A longer recipient run comes back as 513 and is refused, which bounds the work for each
    // candidate.
    if (rlen == 0 || rlen > kMaxRecipientChars || p + rlen >= text.size() || text.at(p + rlen) != '.')
        return false;
    recipient = text.mid(p, rlen);
    p += rlen + 1;
    // Only the 24 seal characters are taken. The callers judge what follows: verify requires the
    // text to end here, and findIn requires that no base32 character follows.
    if (runOfBase32(text, p, kSealChars) != kSealChars)
        return false;
    sealText = text.mid(p, kSealChars);
    end = p + kSealChars;
    return true;
}

}  // namespace

TMailIdentity::TMailIdentity(QByteArray secret) : m_secret(std::move(secret)) {}

// NUL bytes separate the fields, so shifting characters between neighbouring fields changes the
// MAC input. The nonce is lower-cased because verify and findIn may receive it in upper case.
QByteArray TMailIdentity::seal(int campaign, const QByteArray &nonce, const QByteArray &recipient) const
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, m_secret);
    mac.addData(QByteArrayLiteral("pm1"));
    mac.addData(QByteArray(1, '\0'));
    mac.addData(QByteArray::number(campaign));
    mac.addData(QByteArray(1, '\0'));
    mac.addData(nonce.toLower());
    mac.addData(QByteArray(1, '\0'));
    mac.addData(recipient);
    return mac.result().left(kSealBytes);
}

QString TMailIdentity::make(int campaign, const QString &recipient) const
{
    QByteArray random(kNonceBytes, '\0');
    for (char &c : random)
        c = char(QRandomGenerator::system()->bounded(256));
    const QByteArray nonce = base32(random);
    // The recipient is trimmed, lower-cased and cut to 320 UTF-8 bytes before it is both encoded
    // and sealed, so verify decodes exactly the bytes that were sealed.
    const QByteArray address = recipient.trimmed().toLower().toUtf8().left(kMaxRecipientBytes);
    // A negative campaign is written and sealed as 0.
    return QString::fromLatin1("pm1." + QByteArray::number(qMax(0, campaign)) + '.' + nonce + '.' + base32(address)
                               + '.' + base32(seal(qMax(0, campaign), nonce, address)));
}

bool TMailIdentity::verify(const QString &identification, TNamed *named) const
{
    const QByteArray text = identification.trimmed().toLatin1();
    if (text.size() < 4 || text.left(4).toLower() != "pm1.")
        return false;
    int campaign = 0;
    int end = 0;
    QByteArray nonce, recipientText, sealText;
    if (!parseAt(text, 0, campaign, nonce, recipientText, sealText, end) || end != text.size())
        return false;
    QByteArray recipient, sealBytes;
    // A secret under 16 bytes verifies nothing, so the empty result of mailIdentitySecret(db,
    // false) rejects every identification.
    if (m_secret.size() < 16 || !unbase32(recipientText.constData(), int(recipientText.size()), recipient)
        || !unbase32(sealText.constData(), int(sealText.size()), sealBytes))
        return false;
    if (!sameBytes(sealBytes, seal(campaign, nonce, recipient)))
        return false;
    if (named) {
        named->campaign = campaign;
        named->recipient = QString::fromUtf8(recipient);
    }
    return true;
}

QList<TMailIdentity::TNamed> TMailIdentity::findIn(const QByteArray &text) const
{
    QList<TNamed> found;
    // Lower-casing a QByteArray maps byte for byte, so positions in lower match those in text.
    const QByteArray lower = text.toLower();
    int from = 0;
    for (;;) {
        const int at = int(lower.indexOf("pm1.", from));
        if (at < 0)
            break;
        int campaign = 0;
        int end = 0;
        QByteArray nonce, recipient, sealText;
        // Preceded by a letter or digit, it is the tail of some other word.
        const bool boundary = at == 0 || !(isBase32(lower.at(at - 1)) || (lower.at(at - 1) >= '0' && lower.at(at - 1) <= '9'));
        if (boundary && parseAt(lower, at, campaign, nonce, recipient, sealText, end)
            && (end >= lower.size() || !isBase32(lower.at(end)))) {
            TNamed named;
            const QByteArray candidate = lower.mid(at, end - at);
            // Each candidate goes through full verification, and the same campaign and recipient
            // found again, as in a quoted copy, is kept once.
            if (verify(QString::fromLatin1(candidate), &named) && !found.contains(named))
                found << named;
            // After a parsed candidate the scan resumes at its end; after a failed one it moves
            // just past "pm1.".
            from = end;
        } else {
            from = at + 4;
        }
    }
    return found;
}

QByteArray TMailIdentity::stamp(const QByteArray &raw, const QString &identification, const QString &domain)
{
    // The line ending is chosen by whether any CRLF appears, and the header ends at the first
    // blank line; without a blank line the whole message counts as header.
    const bool crlf = raw.contains("\r\n");
    const QByteArray eol = crlf ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    int headerEnd = int(raw.indexOf(eol + eol));
    // This puts the last field's line end inside the header, so the rest, raw.mid(headerEnd),
    // begins with the blank line.
    headerEnd = headerEnd < 0 ? int(raw.size()) : headerEnd + int(eol.size());
    QByteArray header;
    int pos = 0;
    bool dropping = false;
    while (pos < headerEnd) {
        int next = int(raw.indexOf('\n', pos));
        next = next < 0 || next >= headerEnd ? headerEnd : next + 1;
        const QByteArray line = raw.mid(pos, next - pos);
        // Continuation lines follow the decision made for their field, so a folded Message-ID is
        // dropped whole.
        const bool continuation = !line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t');
        if (!continuation)
            dropping = line.left(11).toLower() == "message-id:" || line.left(15).toLower() == "x-pellimore-id:";
        if (!dropping)
            header += line;
        pos = next;
    }
    const QByteArray id = identification.toLatin1();
    QByteArray right = domain.trimmed().toLower().toUtf8();
    // A domain that is empty or holds '>' or a space would break the angle-bracket form, so
    // localhost.localdomain is used instead.
    if (right.isEmpty() || right.contains('>') || right.contains(' '))
        right = "localhost.localdomain";
    // The two new fields go first, then the kept header, then the body unchanged.
    return "Message-ID: <" + id + '@' + right + '>' + eol + "X-Pellimore-ID: " + id + eol + header
        + raw.mid(headerEnd);
}

QByteArray TMailIdentity::newSecret()
{
    QByteArray secret(32, '\0');
    for (char &c : secret)
        c = char(QRandomGenerator::system()->bounded(256));
    return secret;
}

QByteArray TMailIdentity::derivedSecret(const QByteArray &secret, const QByteArray &purpose)
{
    if (secret.size() < 16)
        return {};
    // The purpose is the message and secret is the key, so each purpose gets an independent
    // 32-byte secret.
    return QMessageAuthenticationCode::hash(purpose, secret, QCryptographicHash::Sha256);
}

QByteArray mail::mailIdentitySecret(QSqlDatabase db, bool create)
{
    const auto read = [&db]() {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT MailIdSecret FROM SETTINGS")))
            throw EPellimoreError(QStringLiteral("No se puede leer la clave de identificación de los mensajes: %1")
                                      .arg(q.lastError().text()));
        // A missing SETTINGS row reads as empty, and so does any stored text that does not decode
        // to 16 bytes or more, because only the size is checked.
        return q.next() ? QByteArray::fromBase64(q.value(0).toString().toLatin1()) : QByteArray();
    };
    QByteArray secret = read();
    // A usable secret is returned at once; with create false, a missing or short one becomes an
    // empty result.
    if (secret.size() >= 16 || !create)
        return secret.size() >= 16 ? secret : QByteArray();
    // Made once; of two workers that start together, the first one's is kept.
    QSqlQuery q(db);
    // Nothing is inserted: with no SETTINGS row the UPDATE changes nothing, and the size check
    // after the reread throws.
    q.prepare(QStringLiteral("UPDATE SETTINGS SET MailIdSecret = ? WHERE COALESCE(MailIdSecret, '') = ''"));
    q.addBindValue(QString::fromLatin1(TMailIdentity::newSecret().toBase64()));
    if (!q.exec())
        throw EPellimoreError(QStringLiteral("No se puede guardar la clave de identificación de los mensajes: %1")
                                  .arg(q.lastError().text()));
    // Reading back, instead of returning the generated bytes, yields whatever secret is actually
    // stored.
    secret = read();
    if (secret.size() < 16)
        throw EPellimoreError(QStringLiteral("La base de datos no tiene una clave de identificación de los mensajes válida."));
    return secret;
}
