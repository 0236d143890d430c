/*
 * Builds an e-mail campaign's message once and refills it for each recipient, and turns an HTML
 * body into the text a text/plain part shows. The constructor keeps the templates, embeds images,
 * checks the attachments against the application's database, and sets charsets, sender headers and
 * the settings' copies. ComposeForRecipient, called after it for each recipient, merges the
 * record, refills the message and replaces its recipients. htmlToPlainText walks the HTML tag by
 * tag, decoding references through decodeText and reading attributes through attribute. It drives
 * a TPlainWriter that holds line breaks and blanks pending until the next visible character.
 */
#include "campaignmessage.h"

#include "core/datamodule.h"
#include "core/errors.h"

#include <QHash>
#include <QRegularExpression>
#include <QSqlRecord>
#include <QUrl>
#include <QVariant>

TCampaignMail TCampaignMail::fromRecord(const QSqlRecord &r)
{
    // A null column gives a null QString rather than whatever the variant would convert to.
    auto text = [&r](const char *name) {
        const QVariant v = r.value(QLatin1String(name));
        return v.isNull() ? QString() : v.toString();
    };
    TCampaignMail c;
    c.Subject = text("Subject");
    c.Message = text("Message");
    c.MessageTxt = text("MessageTxt");
    // Non-zero integers are true; a null column converts to 0, so false.
    c.IsPlainText = r.value(QStringLiteral("IsPlainText")).toInt() != 0;
    c.Attachment = text("Attachment");
    c.Priority = r.value(QStringLiteral("Priority")).toInt() != 0;
    c.ConfirmReading = r.value(QStringLiteral("ConfirmReading")).toInt() != 0;
    c.SendVia = text("SendVia");
    return c;
}

TCampaignMessage::TCampaignMessage(const TCampaignMail &campaign, const TMailAccount &account,
                                   const QString &cc, const QString &bcc)
    : m_campaign(campaign)
{
    // Every message leaves from the account's address: without one nothing can be sent.
    if (account.Email.trimmed().isEmpty())
        throw EPellimoreError(QStringLiteral("La cuenta de envío no tiene dirección de correo: "
                                             "indíquela en la cuenta antes de enviar la campaña."));
    // 1. Templates.
    sTemplateBodyHTML = campaign.Message;
    // The text part of an HTML campaign is worked out from its HTML, so it reads
    // as paragraphs and lines (a campaign stored without text content keeps none).
    sTemplateBodyText = campaign.IsPlainText ? campaign.Message
                        : campaign.MessageTxt.isEmpty() ? QString()
                                                        : mail::htmlToPlainText(campaign.Message);
    // 2-3. Builder: images of an HTML campaign become inline parts.
    if (!campaign.IsPlainText) {
        // Runs before the template is copied to the builder and before any merge, so both see
        // sTemplateBodyHTML as this call leaves it.
        mail::embedLocalImages(sTemplateBodyHTML, email.builder);
        email.builder.HTMLText = sTemplateBodyHTML;
    } else {
        // A plain-text campaign never carries an HTML part: ComposeForRecipient also passes an
        // empty HTML text for it.
        sTemplateBodyHTML.clear();
        email.builder.PlainText = sTemplateBodyText;
    }
    // 4. Attachments. The application's own database is never read as a file:
    // closing the file would take SQLite's locks off it.
    email.builder.Attachments = mail::splitList(campaign.Attachment);
    // Without a data module no path is checked. Otherwise every attachment path goes through
    // refuseDatabaseFile before Fill reads the files.
    if (const TDataModuleMain *dm = core::dataModuleMain())
        for (const QString &path : email.builder.Attachments)
            core::refuseDatabaseFile(path, dm->databaseFile());
    // 5. Charsets.
    email.builder.HTMLCharset = QStringLiteral("utf-8");
    email.builder.PlainCharset = QStringLiteral("utf-8");
    // 6. Fill.
    email.Fill();
    // 7-10. Priority, sender, read receipt, reply-to.
    email.setPriorityHigh(campaign.Priority);
    email.setFrom(account.EmailName, account.Email);
    email.setReadReceipt(campaign.ConfirmReading);
    email.setReplyTo(account.ReplyToEmail);
    // 11. The settings' copies.
    sCC = cc;
    sBCC = bcc;
    // Only the copies for now: the address and SendVia come from each record in
    // ComposeForRecipient.
    mail::fillRecipients(email, QString(), QString(), sCC, sBCC);
}

void TCampaignMessage::ComposeForRecipient(const TMergeRecord &record, const QString &sEmailField)
{
    // Each recipient starts from fresh copies of the templates, so one record's merge never leaks
    // into the next.
    QString html = m_campaign.IsPlainText ? QString() : sTemplateBodyHTML;
    QString plain = sTemplateBodyText;
    QString subject = m_campaign.Subject;
    mail::mergeTexts(record, {&subject, &plain, &html});
    email.builder.HTMLText = html;
    email.builder.PlainText = plain;
    // Fill runs again because the bodies changed. The subject is set after it, in the same order
    // the constructor uses for its headers.
    email.Fill();
    email.setSubject(subject);
    bool found = false;
    // The column is looked for case-insensitively. On a miss, the throw comes after the refill,
    // with the previous recipients still in place.
    for (const QString &f : record.fields)
        found = found || f.compare(sEmailField, Qt::CaseInsensitive) == 0;
    if (!found)
        throw EPellimoreError(QStringLiteral("La lista no tiene la columna de correo \"%1\".").arg(sEmailField));
    mail::fillRecipients(email, record.value(sEmailField), m_campaign.SendVia, sCC, sBCC);
}

namespace {

// Decodes a reference name given without its "&" and ";". "#233" gives é, and "#xE9" gives the
// same. A failed parse, zero, a value above U+10FFFF or a surrogate such as "#xD800" gives U+FFFD.
// A name not in the table gives a null QString.
QString decodeReference(const QString &name)
{
    if (name.startsWith(u'#')) {
        bool ok = false;
        const uint code = name.startsWith(QStringLiteral("#x"), Qt::CaseInsensitive) ? name.mid(2).toUInt(&ok, 16)
                                                                                     : name.mid(1).toUInt(&ok, 10);
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return QString(QChar(0xFFFD));
        const char32_t c = code;
        return QString::fromUcs4(&c, 1);
    }
    static const QHash<QString, QString> named{
        {"nbsp", QString(QChar(0xA0))}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"},
        {"aacute", "á"}, {"eacute", "é"}, {"iacute", "í"}, {"oacute", "ó"}, {"uacute", "ú"}, {"Aacute", "Á"},
        {"Eacute", "É"}, {"Iacute", "Í"}, {"Oacute", "Ó"}, {"Uacute", "Ú"}, {"ntilde", "ñ"}, {"Ntilde", "Ñ"},
        {"uuml", "ü"}, {"Uuml", "Ü"}, {"ccedil", "ç"}, {"Ccedil", "Ç"}, {"agrave", "à"}, {"egrave", "è"},
        {"ograve", "ò"}, {"iexcl", "¡"}, {"iquest", "¿"}, {"ordf", "ª"}, {"ordm", "º"}, {"deg", "°"},
        {"euro", "€"}, {"copy", "©"}, {"reg", "®"}, {"trade", "™"}, {"laquo", "«"}, {"raquo", "»"},
        {"middot", "·"}, {"bull", "•"}, {"hellip", "…"}, {"ndash", "–"}, {"mdash", "—"}, {"lsquo", "‘"},
        {"rsquo", "’"}, {"ldquo", "“"}, {"rdquo", "”"}, {"times", "×"}, {"shy", QString()}, {"zwnj", QString()},
        {"zwj", QString()}};
    const auto it = named.constFind(name);
    return it == named.constEnd() ? QString() : it.value();
}

QString decodeText(const QString &text)
{
    // Allows up to 8 digits, or a letter followed by 1 to 31 letters or digits. The ";" is
    // optional, so "&amp" alone decodes too, and a one-letter name never matches.
    static const QRegularExpression reference(QStringLiteral("&(#[0-9]{1,8}|#[xX][0-9a-fA-F]{1,8}|[A-Za-z][A-Za-z0-9]{1,31});?"));
    QString out;
    qsizetype at = 0;
    auto it = reference.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString value = decodeReference(m.captured(1));
        // Numeric references are always replaced (U+FFFD when invalid). An unknown name is skipped
        // and copied over with the text around it.
        if (value.isNull() && !m.captured(1).startsWith(u'#'))
            continue;  // not a known name: stays as written
        out += QStringView(text).mid(at, m.capturedStart() - at);
        out += value;
        // at marks the end of the last replaced reference; the text from there up to the next
        // replaced one is copied unchanged.
        at = m.capturedEnd();
    }
    out += QStringView(text).mid(at);
    return out;
}

QString attribute(const QString &attributes, const QString &name)
{
    // The name, matched case-insensitively, must start the string or follow whitespace, so "alt"
    // does not match inside "data-alt". The value may be double-quoted, single-quoted or bare, and
    // only the first occurrence counts.
    const QRegularExpression re(QStringLiteral("(?:^|\\s)%1\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+))").arg(name),
                                QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(attributes);
    if (!m.hasMatch())
        return {};
    // The first group that took part holds the value; an empty quoted value gives an empty string.
    for (int i = 1; i <= 3; ++i)
        if (m.capturedStart(i) >= 0)
            return decodeText(m.captured(i));
    return {};
}

// Builds the text: the line breaks asked for are kept pending and written once,
// before the next visible character, so blocks never pile up empty lines.
class TPlainWriter
{
public:
    // Outside pre, whitespace only marks a pending blank. Inside pre, each "\n" adds a pending
    // break and every other character, spaces included, is written. Example: block(2), "Hola",
    // block(2), "Adiós" gives "Hola\n\nAdiós".
    void text(const QString &t, bool pre)
    {
        for (const QChar c : t) {
            if (pre && c == u'\n') {
                ++m_breaks;
                m_space = false;
                continue;
            }
            if (!pre && (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f')) {
                m_space = true;
                continue;
            }
            // Breaks pending at the very start are dropped, so the text never opens with empty
            // lines.
            if (m_breaks > 0 && !m_out.isEmpty()) {
                m_out += QString(m_breaks, u'\n');
                m_space = false;
            }
            m_breaks = 0;
            // A pending blank is written only between words on the same line, never at the start
            // of the text or of a line.
            if (m_space && !m_out.isEmpty() && !m_out.endsWith(u'\n'))
                m_out += u' ';
            m_space = false;
            m_out += c;
        }
    }
    // <br>: one more line break.
    void lineBreak()
    {
        ++m_breaks;
        m_space = false;
    }
    // A block starts or ends: at least lines line breaks before the next text.
    void block(int lines)
    {
        // The maximum, not the sum: "</p><p>" asks for 2 twice and still leaves one blank line.
        m_breaks = qMax(m_breaks, lines);
        m_space = false;
    }
    // A table cell: a blank from the cell before it on the same line.
    void separator()
    {
        // A cell that opens a row follows the row's pending break, so it gets no leading blank.
        if (m_breaks == 0)
            m_space = true;
    }
    QString result() const
    {
        // Trailing blanks and tabs, which pre text can leave, are cut from every line.
        QStringList lines = m_out.split(u'\n');
        for (QString &line : lines)
            while (line.endsWith(u' ') || line.endsWith(u'\t'))
                line.chop(1);
        return lines.join(u'\n');
    }

private:
    QString m_out;
    // Line breaks asked for but not yet written.
    int m_breaks = 0;
    // A blank to write before the next visible character, if that character stays on the same
    // line.
    bool m_space = false;
};

} // namespace

QString mail::htmlToPlainText(const QString &html)
{
    // Comments and CDATA run to their end or to the end of the input, and their content gives
    // nothing. "<!...>" and "<?...>" are skipped. A tag captures "/" in group 1, its name in group
    // 2 and its attributes in group 3, where quoted values may hold ">". Dots match newlines, so
    // comments can span lines.
    static const QRegularExpression token(
        QStringLiteral("<!--.*?(?:-->|$)|<!\\[CDATA\\[.*?(?:\\]\\]>|$)|<[!?][^>]*>|<(/?)([A-Za-z][A-Za-z0-9]*)((?:[^>\"']|\"[^\"]*\"|'[^']*')*)>"),
        QRegularExpression::DotMatchesEverythingOption);
    // Paragraph tags ask for a blank line and line tags for one break, on both the opening and the
    // closing tag.
    static const QStringList paragraphs{"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "table", "ul",
                                        "ol", "dl", "hr"};
    static const QStringList lines{"div", "li", "tr", "dt", "dd", "section", "article", "header", "footer", "center",
                                   "address", "form", "nav", "main", "aside", "figure", "figcaption", "caption",
                                   "thead", "tbody", "tfoot", "body", "fieldset", "legend", "details", "summary"};
    // The content of these tags is dropped entirely.
    static const QStringList skipped{"script", "style", "head", "title", "template", "noscript", "object", "iframe",
                                     "svg", "math", "select", "textarea"};
    TPlainWriter w;
    // Depth of open pre tags, never below zero, so nested pre stays raw until the last one closes.
    int pre = 0;
    QStringList links;  // addresses of the open links
    qsizetype at = 0;
    while (at < html.size()) {
        const QRegularExpressionMatch m = token.match(html, at);
        if (!m.hasMatch())
            break;
        if (m.capturedStart() > at)
            w.text(decodeText(html.mid(at, m.capturedStart() - at)), pre > 0);
        at = m.capturedEnd();
        const QString name = m.captured(2).toLower();
        if (name.isEmpty())
            continue;  // comment, doctype, processing instruction
        const bool closing = !m.captured(1).isEmpty();
        const QString attributes = m.captured(3);
        if (skipped.contains(name)) {
            // Its content is raw text up to its end tag: nothing of it shows.
            if (!closing && !attributes.trimmed().endsWith(u'/')) {
                const qsizetype end = html.indexOf(QStringLiteral("</") + name, at, Qt::CaseInsensitive);
                const qsizetype close = end < 0 ? -1 : html.indexOf(u'>', end);
                at = close < 0 ? html.size() : close + 1;
            }
            continue;
        }
        if (name == QLatin1String("br")) {
            w.lineBreak();
        } else if (paragraphs.contains(name)) {
            w.block(2);
            if (name == QLatin1String("pre"))
                pre = qMax(0, pre + (closing ? -1 : 1));
        } else if (lines.contains(name)) {
            w.block(1);
        } else if (name == QLatin1String("td") || name == QLatin1String("th")) {
            if (!closing)
                w.separator();
        } else if (name == QLatin1String("img") && !closing) {
            // The alt text goes through as normal text, so its runs of blanks collapse.
            const QString alt = attribute(attributes, QStringLiteral("alt")).trimmed();
            if (!alt.isEmpty())
                w.text(alt, false);
        } else if (name == QLatin1String("a")) {
            if (!closing) {
                // An empty href is pushed too, so each closing tag takes its own link's address.
                links << attribute(attributes, QStringLiteral("href")).trimmed();
            } else if (!links.isEmpty()) {
                const QString href = links.takeLast();
                // The address follows the text, unless it says nothing new.
                static const QRegularExpression noAddress(QStringLiteral("^(#|javascript:|cid:|data:|$)"),
                                                          QRegularExpression::CaseInsensitiveOption);
                if (!noAddress.match(href).hasMatch()) {
                    const bool mail = href.startsWith(QStringLiteral("mailto:"), Qt::CaseInsensitive);
                    w.text(QStringLiteral(" (") + (mail ? href.mid(7) : href) + u')', true);
                }
            }
        }
    }
    if (at < html.size())
        w.text(decodeText(html.mid(at)), pre > 0);
    return w.result();
}

QString mail::listUnsubscribeUrl(const QString &accountAddress, const QString &unsubscribeText)
{
    QString phrase;
    // The first non-empty line is the phrase. A trailing "\r" is cut so CRLF text works, and a
    // line of only blanks still counts.
    for (QString line : unsubscribeText.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (!line.isEmpty()) {
            phrase = line;
            break;
        }
    }
    const QString address = accountAddress.trimmed();
    if (phrase.isEmpty() || address.isEmpty())
        return {};
    // "@" and "+" stay literal in the address and every other reserved character is
    // percent-encoded, so the phrase "Baja lista" becomes "Baja%20lista".
    return QStringLiteral("mailto:") + QString::fromLatin1(QUrl::toPercentEncoding(address, "@+"))
        + QStringLiteral("?subject=") + QString::fromLatin1(QUrl::toPercentEncoding(phrase));
}

void TCampaignMessage::setUnsubscribe(const QString &accountAddress, const QString &unsubscribeText)
{
    email.setListUnsubscribe(mail::listUnsubscribeUrl(accountAddress, unsubscribeText));
}

void mail::fillRecipients(TMailMessage &message, const QString &address, const QString &sSendVia,
                          const QString &sCC, const QString &sBCC)
{
    // Clears first, so each call replaces all the lists. SendVia must be empty or match exactly:
    // "to" or an unknown value adds none of the address pieces, while the copies are still added.
    message.clearRecipients();
    for (const QString &piece : splitList(address)) {
        if (sSendVia.isEmpty() || sSendVia == QLatin1String("TO"))
            message.addTo(piece);
        else if (sSendVia == QLatin1String("CC"))
            message.addCc(piece);
        else if (sSendVia == QLatin1String("BCC"))
            message.addBcc(piece);
    }
    for (const QString &piece : splitList(sCC))
        message.addCc(piece);
    for (const QString &piece : splitList(sBCC))
        message.addBcc(piece);
}
