#pragma once

// The header fields of a mailbox message that tell what it is (sender, subject,
// structure, automatic answers, returned mail): the only ones the monitor keeps,
// and over IMAP the only ones fetched; and their reading into TMailHeader.

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace vmime {
class header;
}

// The header of a mailbox message, as the monitor needs it.
struct TMailHeader
{
    int number = 0;             // message number in the folder, from 1
    QString uid;                // IMAP UID / POP3 UIDL (empty when the server gives none)
    qint64 size = -1;           // bytes, -1 when unknown
    bool deletedFlag = false;   // IMAP: already flagged \Deleted (by this or another program)
    QString subject;            // decoded
    QString fromAddress;        // address part of From
    QString fromName;           // decoded display name
    QString failedRecipients;   // the X-Failed-Recipients value as written (empty if none)
    bool hasFailedRecipients = false;
    QByteArray raw;             // the header fields that tell what a message is (From, Subject,
                                // Content-Type, Return-Path, X-Failed-Recipients, Auto-Submitted...)
};

namespace mail::headerfields {

// The names of the telling fields.
const std::vector<std::string> &tellingFields();
bool isTellingField(const std::string &name);

// Subject, sender and X-Failed-Recipients of a header parsed by vmime.
void readFields(const vmime::header &header, TMailHeader &result);
// The same from a header block as the server keeps it, parsing only those three
// values (each exactly as vmime parses the value of its field).
void readFields(const std::string &block, TMailHeader &result);
// The telling fields of a header block, as written there (each with its line end).
QByteArray tellingFieldText(const std::string &block);

}  // namespace headerfields
