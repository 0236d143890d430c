/*
 * Turns vCard files into contacts of ten text values and builds a recipient list from them.
 * parseVCards decodes the text, joins folded lines, splits each logical line into a ContentLine,
 * decodes quoted-printable values, and tracks BEGIN/END nesting. It then hands each top-level
 * card's lines to contactFrom, which fills the values in Property order. readAddressBook gathers
 * the .vcf files under a folder, checks all their sizes before reading any of them, and joins
 * their contacts in sorted path order. openOutlookList maps each requested column name to a
 * property and builds an in-memory recipient source.
 */
#include "addressbook.h"

#include "core/delimitedfile.h"
#include "core/errors.h"
#include "core/userinterface.h"
#include "listdefinition.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>

namespace {

// The indices follow the order of outlookProperties(), and PropertyCount (10) is the length of
// every TContact.
enum Property {
    FirstName, CompanyName, FullName, Email1, Email2, Email3, Street, PostalCode, City, Body, PropertyCount
};

EPellimoreError cardError(const QString &fileName, int line, const QString &detail)
{
    return EPellimoreError(QStringLiteral("La tarjeta de contacto \"%1\" está dañada (línea %2): %3")
                               .arg(QDir::toNativeSeparators(fileName)).arg(line).arg(detail));
}

struct ContentLine
{
    QString name;                 // upper case, without group
    QList<QPair<QString, QString>> params;  // upper-case name, value ("" for a bare 2.1 parameter)
    QString value;

    // This gives every value of the parameter key, split at commas, trimmed and upper-cased. For
    // TYPE, bare parameters count as well: "EMAIL;TYPE=work,pref" and "EMAIL;WORK;PREF" both give
    // WORK and PREF.
    QStringList param(const QString &key) const
    {
        QStringList values;
        for (const auto &p : params) {
            if (p.first == key) {
                for (const QString &v : p.second.split(u','))
                    values << v.trimmed().toUpper();
            } else if (key == QLatin1String("TYPE") && p.second.isEmpty()) {
                values << p.first;  // vCard 2.1: "EMAIL;WORK;PREF:..."
            }
        }
        return values;
    }
    bool hasType(const QString &type) const { return param(QStringLiteral("TYPE")).contains(type); }
    // A value counts as preferred when TYPE includes PREF or when a PREF parameter is present at
    // all, as in "PREF=1".
    bool preferred() const
    {
        return hasType(QStringLiteral("PREF")) || !param(QStringLiteral("PREF")).isEmpty();
    }
};

// Splits "group.NAME;P=V;P2="a:b":value" at the first colon outside quotes.
bool splitContentLine(const QString &line, ContentLine &out)
{
    bool quoted = false;
    qsizetype colon = -1;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == u'"')
            quoted = !quoted;
        else if (c == u':' && !quoted) {
            colon = i;
            break;
        }
    }
    // A line with no colon outside quotes, or one that starts with a colon, has no name and is
    // rejected.
    if (colon <= 0)
        return false;
    const QString head = line.left(colon);
    // For example, "item1.EMAIL;TYPE="a:b":x@y" gives the head "item1.EMAIL;TYPE="a:b"" and the
    // value "x@y".
    out.value = line.mid(colon + 1);
    QStringList parts;
    QString cur;
    // The head is split at semicolons outside quotes, and the quote marks themselves are dropped.
    quoted = false;
    for (const QChar c : head) {
        if (c == u'"') {
            quoted = !quoted;
            continue;
        }
        if (c == u';' && !quoted) {
            parts << cur;
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts << cur;
    QString name = parts.takeFirst().trimmed();
    // Any group prefix up to the last dot is removed.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0)
        name = name.mid(dot + 1);
    if (name.isEmpty())
        return false;
    out.name = name.toUpper();
    out.params.clear();
    for (const QString &p : parts) {
        // Parameter names are upper-cased while their values are stored as written. A parameter
        // without "=" is stored with an empty value.
        const qsizetype eq = p.indexOf(u'=');
        if (eq < 0)
            out.params.append({p.trimmed().toUpper(), QString()});
        else
            out.params.append({p.left(eq).trimmed().toUpper(), p.mid(eq + 1)});
    }
    return true;
}

// "\n" and "\N" become a line break, and any other escaped character stands for itself, so "\;"
// becomes ";". A backslash at the very end is kept.
QString unescape(QStringView v)
{
    QString out;
    out.reserve(v.size());
    for (qsizetype i = 0; i < v.size(); ++i) {
        const QChar c = v[i];
        if (c == u'\\' && i + 1 < v.size()) {
            const QChar n = v[++i];
            if (n == u'n' || n == u'N')
                out += u'\n';
            else
                out += n;
        } else {
            out += c;
        }
    }
    return out;
}

// Components of a structured value (N, ADR, ORG), split at unescaped semicolons.
QStringList components(const QString &value)
{
    QStringList parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value.at(i) == u'\\') {
            // The character after a backslash is skipped, so an escaped semicolon does not split.
            // For example, "Doe;John\;Jr" gives "Doe" and "John;Jr".
            ++i;
        } else if (value.at(i) == u';') {
            parts << unescape(QStringView(value).mid(start, i - start));
            start = i + 1;
        }
    }
    parts << unescape(QStringView(value).mid(start));
    return parts;
}

QString decodeQuotedPrintable(const QString &value, const QStringList &charset)
{
    QByteArray bytes;
    // Each "=" followed by two hex digits becomes one byte, while an "=" that is not followed by
    // them stays as it is.
    const QByteArray in = value.toLatin1();
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in.at(i) == '=' && i + 2 < in.size()) {
            bool ok = false;
            const int b = in.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                bytes += char(b);
                i += 2;
                continue;
            }
        }
        bytes += in.at(i);
    }
    // The first CHARSET value picks the decoder; an unknown name falls back to core::decodeText.
    if (!charset.isEmpty()) {
        QStringDecoder dec(charset.first().toLatin1().constData());
        if (dec.isValid())
            return dec.decode(bytes);
    }
    return core::decodeText(bytes);
}

TContact contactFrom(const QList<ContentLine> &lines)
{
    TContact c;
    // The contact starts as ten empty strings, so every Property index exists even when a card
    // lacks it.
    for (int i = 0; i < PropertyCount; ++i)
        c << QString();
    QString given, family;
    QList<QPair<bool, QString>> emails;  // preferred?, address
    const ContentLine *workAdr = nullptr;
    const ContentLine *plainAdr = nullptr;
    for (const ContentLine &l : lines) {
        if (l.name == QLatin1String("FN")) {
            // When FN, NOTE or ORG appears more than once, the last one wins.
            c[FullName] = unescape(l.value);
        } else if (l.name == QLatin1String("N")) {
            const QStringList n = components(l.value);
            // The N value lists the family name first and the given name second.
            family = n.value(0);
            given = n.value(1);
        } else if (l.name == QLatin1String("ORG")) {
            c[CompanyName] = components(l.value).value(0);
        } else if (l.name == QLatin1String("EMAIL")) {
            const QString address = unescape(l.value).trimmed();
            if (!address.isEmpty())
                emails.append({l.preferred(), address});
        } else if (l.name == QLatin1String("ADR")) {
            // The first ADR typed WORK wins. Failing that, the first ADR with no TYPE at all is
            // used, and addresses of other types are ignored.
            if (!workAdr && l.hasType(QStringLiteral("WORK")))
                workAdr = &l;
            else if (!plainAdr && l.param(QStringLiteral("TYPE")).isEmpty())
                plainAdr = &l;
        } else if (l.name == QLatin1String("NOTE")) {
            c[Body] = unescape(l.value);
        }
    }
    c[FirstName] = given;
    if (c[FullName].isEmpty())
        c[FullName] = QStringList({given, family}).join(u' ').trimmed();
    // The stable sort moves preferred addresses to the front and keeps file order within each
    // group; the first three then fill Email1 to Email3.
    std::stable_sort(emails.begin(), emails.end(), [](const auto &a, const auto &b) { return a.first && !b.first; });
    for (int k = 0; k < 3 && k < emails.size(); ++k)
        c[Email1 + k] = emails.at(k).second;
    if (const ContentLine *adr = workAdr ? workAdr : plainAdr) {
        const QStringList a = components(adr->value);
        // Per the vCard ADR order (PO box, extended, street, locality, region, postal code,
        // country), indices 2, 3 and 5 are the street, the city and the postal code.
        c[Street] = a.value(2);
        c[City] = a.value(3);
        c[PostalCode] = a.value(5);
    }
    return c;
}

} // namespace

const QStringList &engine::outlookProperties()
{
    static const QStringList names = {
        QStringLiteral("FirstName"), QStringLiteral("CompanyName"), QStringLiteral("FullName"),
        QStringLiteral("Email1Address"), QStringLiteral("Email2Address"), QStringLiteral("Email3Address"),
        QStringLiteral("BusinessAddressStreet"), QStringLiteral("BusinessAddressPostalCode"),
        QStringLiteral("BusinessAddressCity"), QStringLiteral("Body")};
    return names;
}

QString engine::defaultAddressBookFolder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base-directory rules require.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/contacts");
}

std::vector<TContact> engine::parseVCards(const QByteArray &data, const QString &fileName)
{
    QString text = core::decodeText(data);
    // CR LF and lone CR are both turned into LF before the text is split into physical lines.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    const QStringList physical = text.split(u'\n');

    std::vector<TContact> contacts;
    QList<ContentLine> card;
    // depth counts nested BEGIN:VCARD lines; cardStart keeps the line of the outermost BEGIN for
    // the "missing END" error.
    int depth = 0;
    int cardStart = 0;
    for (qsizetype i = 0; i < physical.size(); ++i) {
        const int lineNo = int(i) + 1;
        QString line = physical.at(i);
        // Folded lines continue with a blank or a tab.
        while (i + 1 < physical.size() && !physical.at(i + 1).isEmpty()
               && (physical.at(i + 1).front() == u' ' || physical.at(i + 1).front() == u'\t'))
            line += physical.at(++i).mid(1);
        if (line.trimmed().isEmpty())
            continue;
        ContentLine cl;
        if (!splitContentLine(line, cl)) {
            // A line that is not NAME:value outside any card means the file is not a vCard at all.
            if (depth == 0)
                throw cardError(fileName, lineNo, QStringLiteral("no es un archivo vCard."));
            throw cardError(fileName, lineNo, QStringLiteral("la línea no tiene la forma NOMBRE:valor."));
        }
        // vCard 2.1 quoted-printable: a value ending in "=" goes on in the next line.
        const bool qp = std::any_of(cl.params.begin(), cl.params.end(), [](const auto &p) {
            return (p.first == QLatin1String("ENCODING") && p.second.compare(QLatin1String("QUOTED-PRINTABLE"), Qt::CaseInsensitive) == 0)
                   || p.first == QLatin1String("QUOTED-PRINTABLE");
        });
        if (qp) {
            // A soft line break (a trailing "=") joins the next physical line as it stands,
            // without unfolding.
            while (cl.value.endsWith(u'=') && i + 1 < physical.size()) {
                cl.value.chop(1);
                cl.value += physical.at(++i);
            }
            cl.value = decodeQuotedPrintable(cl.value, cl.param(QStringLiteral("CHARSET")));
            cl.value.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        }
        // BEGIN and END values are compared trimmed and without regard to case.
        const QString value = cl.value.trimmed().toUpper();
        if (cl.name == QLatin1String("BEGIN") && value == QLatin1String("VCARD")) {
            // Only the outermost BEGIN starts a new card; nested ones just raise depth.
            if (depth == 0) {
                card.clear();
                cardStart = lineNo;
            }
            ++depth;
            continue;
        }
        if (cl.name == QLatin1String("END") && value == QLatin1String("VCARD")) {
            if (depth == 0)
                throw cardError(fileName, lineNo, QStringLiteral("END:VCARD sin BEGIN:VCARD."));
            // A contact is produced only when depth returns to zero.
            if (--depth == 0)
                contacts.push_back(contactFrom(card));
            continue;
        }
        if (depth == 0)
            throw cardError(fileName, lineNo, QStringLiteral("hay datos fuera de BEGIN:VCARD ... END:VCARD."));
        if (depth == 1)
            card.append(cl);  // properties of embedded cards (vCard 2.1 AGENT) are left out
    }
    if (depth != 0)
        throw cardError(fileName, cardStart, QStringLiteral("falta END:VCARD."));
    return contacts;
}

namespace {
// Each card file is read whole: one file, and the whole address book, are capped.
constexpr qint64 kMaxCardFile = qint64(64) * 1024 * 1024;
constexpr qint64 kMaxAddressBook = qint64(256) * 1024 * 1024;
} // namespace

std::vector<TContact> engine::readAddressBook(const QString &folder)
{
    QStringList files;
    // Hidden files, subdirectories and symbolic links are all included, but only readable files
    // are listed.
    QDirIterator it(folder, QDir::Files | QDir::Readable | QDir::Hidden, QDirIterator::Subdirectories
                                                                            | QDirIterator::FollowSymlinks);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive))
            files << path;
    }
    // Sorting makes the order of contacts independent of the order in which directories are
    // listed.
    files.sort();
    // Sizes first, so that nothing is read from an address book that is too big.
    qint64 total = 0;
    for (const QString &path : files) {
        const qint64 size = QFileInfo(path).size();
        if (size > kMaxCardFile)
            throw EPellimoreError(QStringLiteral("La tarjeta de contacto \"%1\" ocupa más de %2 MB, el máximo que se lee.")
                                      .arg(QDir::toNativeSeparators(path)).arg(kMaxCardFile / (1024 * 1024)));
        total += size;
        // For example, five files of 60 MB each pass the per-file check, but the total reaches 300
        // MB at the fifth, so the call throws before any file is read.
        if (total > kMaxAddressBook)
            throw EPellimoreError(QStringLiteral("Las tarjetas de contacto de la carpeta \"%1\" ocupan más de %2 MB, "
                                                 "el máximo que se lee.")
                                      .arg(QDir::toNativeSeparators(folder)).arg(kMaxAddressBook / (1024 * 1024)));
    }
    std::vector<TContact> contacts;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw EPellimoreError(QStringLiteral("No se puede leer la tarjeta de contacto \"%1\": %2")
                                      .arg(QDir::toNativeSeparators(path), file.errorString()));
        // No more than the cap, should the file have grown meanwhile.
        for (TContact &c : parseVCards(file.read(kMaxCardFile), path))
            contacts.push_back(std::move(c));
    }
    return contacts;
}

std::unique_ptr<TRecipientSource> engine::openOutlookList(const QString &outlookFields, const QString &folder,
                                                          TUserInterface *ui)
{
    QStringList fields;
    for (const QString &line : textLines(outlookFields))
        if (!line.isEmpty())
            fields << line;
    // Which property fills each column (-1: none).
    std::vector<int> source;
    for (const QString &f : fields) {
        // A column name is matched to a property without regard to case, so "email1address" gives
        // 3. Unknown names give -1.
        int k = -1;
        for (int p = 0; p < PropertyCount; ++p)
            if (f.compare(outlookProperties().at(p), Qt::CaseInsensitive) == 0)
                k = p;
        source.push_back(k);
    }
    std::vector<QStringList> rows;
    const QString dir = folder.isEmpty() ? defaultAddressBookFolder() : folder;
    // When the folder is missing, a non-null ui shows a warning, and the source still has its
    // columns but no rows.
    if (!QFileInfo(dir).isDir()) {
        if (ui)
            ui->MessageBox(TMsgKind::Warning,
                           QStringLiteral("Microsoft Outlook no instalado. Outlook Express no está soportado."));
    } else {
        for (const TContact &c : readAddressBook(dir)) {
            QStringList row;
            for (int k : source)
                row << (k < 0 ? QString() : c.at(k).left(255));
            rows.push_back(std::move(row));
        }
    }
    return std::make_unique<TMemoryRecipientSource>(fields, std::move(rows));
}
