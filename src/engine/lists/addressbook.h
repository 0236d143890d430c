#pragma once

#include "recipientsource.h"

#include <QString>
#include <QStringList>
#include <vector>

// The desktop address book behind "Outlook" lists: vCard files (versions 2.1, 3.0 and
// 4.0) under a folder, the vdir layout of Linux contact tools.

namespace engine {
// The ten Outlook contact properties an address-book list can fill, in this order:
// FirstName, CompanyName, FullName, Email1Address, Email2Address, Email3Address,
// BusinessAddressStreet, BusinessAddressPostalCode, BusinessAddressCity, Body.
const QStringList &outlookProperties();

// $XDG_DATA_HOME/contacts, or ~/.local/share/contacts when XDG_DATA_HOME is not set.
QString defaultAddressBookFolder();
} // namespace engine

// One contact: the values of the ten properties, in outlookProperties() order.
using TContact = QStringList;

namespace engine {
// The contacts of one vCard file's text. Throws EPellimoreError (naming fileName) when
// the text is not a sequence of well-formed vCards.
std::vector<TContact> parseVCards(const QByteArray &data, const QString &fileName);
// The contacts of every *.vcf file under folder, recursively, files in path order.
// Throws EPellimoreError when one file is larger than 64 MB or all of them together are
// larger than 256 MB (each file is read whole).
std::vector<TContact> readAddressBook(const QString &folder);

// openOutlookList: a recipient source whose columns are the lines of outlookFields
// (empty lines left out) and whose rows are the address book's contacts; a column named
// like one of the ten properties (without regard to case) gets its value, cut to 255
// characters; other columns stay empty. When the folder does not exist, ui (if any) shows
// "Microsoft Outlook no instalado. Outlook Express no está soportado." and the source
// has the columns and no rows.
std::unique_ptr<TRecipientSource> openOutlookList(const QString &outlookFields, const QString &folder,
                                                  TUserInterface *ui);
} // namespace engine
