/*
 * Builds an e-mail campaign's message once and refills it for each recipient. fromRecord turns a
 * campaign row into TCampaignMail. The constructor checks the sending account, keeps the HTML and
 * text templates, embeds images, and sets attachments, charsets, sender headers and the settings'
 * copies. ComposeForRecipient then merges a record into the subject and bodies, refills the
 * message and replaces its recipients through qFillRecipients, so it must run after construction
 * and before each message is generated. qListUnsubscribeUrl builds the List-Unsubscribe mailto.
 */
#include "campaignmessage.h"

#include "core/errors.h"

#include <QSqlRecord>
#include <QUrl>
#include <QVariant>

TCampaignMail TCampaignMail::fromRecord(const QSqlRecord &r)
{
    // A null column gives a null QString, so a missing text reads as empty.
    auto text = [&r](const char *name) {
        const QVariant v = r.value(QLatin1String(name));
        return v.isNull() ? QString() : v.toString();
    };
    TCampaignMail c;
    c.Subject = text("Subject");
    c.Message = text("Message");
    c.MessageTxt = text("MessageTxt");
    // A flag is true for any non-zero integer; a null column converts to 0 and so to false.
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
    // A plain-text campaign keeps its text in Message, so both templates start from it; an HTML
    // campaign takes its text part from MessageTxt.
    sTemplateBodyText = campaign.IsPlainText ? campaign.Message : campaign.MessageTxt;
    // 2-3. Builder: images of an HTML campaign become inline parts.
    if (!campaign.IsPlainText) {
        EmbedLocalImages(sTemplateBodyHTML, email.builder);
        email.builder.HTMLText = sTemplateBodyHTML;
    } else {
        // With the HTML template empty, every merged message of a plain-text campaign has an empty
        // HTML body.
        sTemplateBodyHTML.clear();
        email.builder.PlainText = sTemplateBodyText;
    }
    // 4. Attachments.
    email.builder.Attachments = qSplitList(campaign.Attachment);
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
    // No address and no SendVia yet: only the settings' copies are placed until
    // ComposeForRecipient sets the recipient.
    qFillRecipients(email, QString(), QString(), sCC, sBCC);
}

void TCampaignMessage::ComposeForRecipient(const TMergeRecord &record, const QString &sEmailField)
{
    QString html = m_campaign.IsPlainText ? QString() : sTemplateBodyHTML;
    QString plain = sTemplateBodyText;
    QString subject = m_campaign.Subject;
    MergeTexts(record, {&subject, &plain, &html});
    email.builder.HTMLText = html;
    email.builder.PlainText = plain;
    email.Fill();
    email.setSubject(subject);
    bool found = false;
    // Column names match case-insensitively. When none matches, the throw leaves the message
    // refilled for this record but still addressed as before.
    for (const QString &f : record.fields)
        found = found || f.compare(sEmailField, Qt::CaseInsensitive) == 0;
    if (!found)
        throw EPellimoreError(QStringLiteral("La lista no tiene la columna de correo \"%1\".").arg(sEmailField));
    qFillRecipients(email, record.value(sEmailField), m_campaign.SendVia, sCC, sBCC);
}

QString qListUnsubscribeUrl(const QString &accountAddress, const QString &unsubscribeText)
{
    QString phrase;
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
    // Only "@" and "+" stay unescaped in the address; the phrase is fully percent-encoded, so
    // "Baja lista" becomes "Baja%20lista".
    return QStringLiteral("mailto:") + QString::fromLatin1(QUrl::toPercentEncoding(address, "@+"))
        + QStringLiteral("?subject=") + QString::fromLatin1(QUrl::toPercentEncoding(phrase));
}

void TCampaignMessage::setUnsubscribe(const QString &accountAddress, const QString &unsubscribeText)
{
    email.setListUnsubscribe(qListUnsubscribeUrl(accountAddress, unsubscribeText));
}

void qFillRecipients(TMailMessage &message, const QString &address, const QString &sSendVia,
                     const QString &sCC, const QString &sBCC)
{
    // Each call replaces the lists. SendVia must be empty or match exactly: "to" or any unknown
    // value adds none of the address pieces, while the copies are still added.
    message.clearRecipients();
    for (const QString &piece : qSplitList(address)) {
        if (sSendVia.isEmpty() || sSendVia == QLatin1String("TO"))
            message.addTo(piece);
        else if (sSendVia == QLatin1String("CC"))
            message.addCc(piece);
        else if (sSendVia == QLatin1String("BCC"))
            message.addBcc(piece);
    }
    for (const QString &piece : qSplitList(sCC))
        message.addCc(piece);
    for (const QString &piece : qSplitList(sBCC))
        message.addBcc(piece);
}
