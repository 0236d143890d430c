/*
 * Two text checks for the senders: a loose address test, and a search of a subject for any line of
 * a word list, upper-casing only a to z.
 */
#include "rules.h"

#include <QStringList>

bool engine::looksLikeEmail(const QString &text)
{
    return text.contains(u'@') && text.contains(u'.');
}

namespace {
QString upperAscii(QStringView text)
{
    QString upper = text.toString();
    for (QChar &c : upper)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 'a' + 'A');
    return upper;
}
} // namespace

bool engine::containsAnyWord(const QString &subject, const QString &words)
{
    const QString upperSubject = upperAscii(subject);
    for (QStringView line : QStringView(words).split(u'\n')) {
        // A CR before the break is dropped, so a CRLF list matches like an LF one: "SALE\r"
        // becomes "SALE".
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (!line.isEmpty() && upperSubject.contains(upperAscii(line)))
            return true;
    }
    return false;
}
