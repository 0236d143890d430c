#pragma once

#include "mail/mailaccount.h"
#include "mergefields.h"
#include "mimebuilder.h"

class QSqlRecord;

// The MAILINGS columns an e-mail campaign's message is made of.
struct TCampaignMail
{
    QString Subject;
    QString Message;      // HTML body (HTML campaign) or the text itself (plain-text campaign)
    QString MessageTxt;   // text content of the HTML body
    bool IsPlainText = false;
    QString Attachment;   // ";" list of file paths
    bool Priority = false;
    bool ConfirmReading = false;
    QString SendVia;      // "TO", "CC" or "BCC" (exact)

    static TCampaignMail fromRecord(const QSqlRecord &record);
};

// The message of a campaign run: templates and message object built once
// (inline images rewritten, files read and encoded once, sender headers set),
// then refilled for every recipient by ComposeForRecipient.
class TCampaignMessage
{
public:
    // Builds the templates and the message. sCC/sBCC: the settings' CC and BCC.
    // Throws EPellimoreError when the account has no address to send from.
    TCampaignMessage(const TCampaignMail &campaign, const TMailAccount &account, const QString &sCC,
                     const QString &sBCC);

    // Merges subject and texts for the record, refills the message, and sets its
    // To/Cc/Bcc lists from the record's sEmailField column, SendVia and the
    // settings' copies. Throws EPellimoreError when the record has no such column.
    void ComposeForRecipient(const TMergeRecord &record, const QString &sEmailField);

    // Every message carries List-Unsubscribe: a mailto to the account's address
    // whose subject is the first line of the unsubscription words, so that the
    // mail program's unsubscribe button sends a request the monitor recognises.
    // No header when there is no such line or no address.
    void setUnsubscribe(const QString &accountAddress, const QString &unsubscribeText);

    // The subject template is read at every recipient; the engine may refresh it.
    void setSubjectTemplate(const QString &subject) { m_campaign.Subject = subject; }

    // The refilled message as raw bytes (throws EPellimoreError when a file of it
    // cannot be read), its envelope sender and recipients.
    QByteArray generate() { return email.generate(); }
    QString sender() const { return email.senderAddress(); }
    QStringList recipients() const { return email.envelopeRecipients(); }

    QString sTemplateBodyHTML;
    QString sTemplateBodyText;
    QString sCC;
    QString sBCC;
    TMailMessage email;

private:
    TCampaignMail m_campaign;
};

namespace mail {
// The text of an HTML body as a mail program shows a text/plain part: each
// paragraph, heading, list item, table row and block on its own line (a blank
// line between paragraphs), <br> a line break, table cells side by side, runs of
// blanks one blank (except in <pre>), character references decoded, a link's
// address after its text in brackets, an image's alt text in its place;
// scripts, styles and the head give nothing.
QString htmlToPlainText(const QString &html);

// "mailto:ADDRESS?subject=PHRASE" (percent-encoded) for List-Unsubscribe: the
// phrase is the first non-empty line of unsubscribeText; empty when there is none.
QString listUnsubscribeUrl(const QString &accountAddress, const QString &unsubscribeText);

// Sets the To/Cc/Bcc lists of message: the pieces of address by SendVia, then
// the settings' Cc and Bcc pieces.
void fillRecipients(TMailMessage &message, const QString &address, const QString &sSendVia,
                    const QString &sCC, const QString &sBCC);
} // namespace mail
