/*
 * Moves through a contact list by record number with a source that only reads forward. Going back,
 * or running past the end, reopens the source through the opener. The count comes either from one
 * separate walk or from where moveTo found the end.
 */
#include "previewcursor.h"

#include "recipientsource.h"

#include <limits>

TPreviewCursor::TPreviewCursor(Opener open) : m_open(std::move(open)) {}

TPreviewCursor::~TPreviewCursor() = default;

int TPreviewCursor::moveTo(int recNo)
{
    recNo = qMax(recNo, 1);
    // The source is reopened when there is none yet, when the target lies behind the current
    // record, or when the source has hit its end.
    if (!m_source || recNo < m_source->recNo() || m_source->eof())
        m_source = m_open();
    if (!m_source->skipTo(recNo)) {
        // Past the end: the last record is one before where the source stopped.
        const int last = m_source->recNo() - 1;
        // E.g. with 10 records, skipTo(50) stops at recNo 11, so last is 10, the count becomes 10,
        // and the cursor reopens and settles on record 10.
        m_count = last;
        m_source = m_open();
        // last 0 means the list is empty: the fresh source is already at its end and 0 is
        // returned.
        if (last > 0)
            m_source->skipTo(last);
    }
    m_recNo = m_source->eof() ? 0 : m_source->recNo();
    return m_recNo;
}

TMergeRecord TPreviewCursor::record() const
{
    if (!m_source || m_source->eof())
        return {};
    return TMergeRecord(m_source->fields(), m_source->values());
}

QString TPreviewCursor::value(const QString &field) const
{
    return m_source && !m_source->eof() ? m_source->value(field) : QString();
}

int TPreviewCursor::count()
{
    if (m_count < 0)
        m_count = countRecords(m_open);
    return m_count;
}

int TPreviewCursor::countRecords(const Opener &open)
{
    std::unique_ptr<TRecipientSource> source = open();
    source->skipTo(std::numeric_limits<int>::max());
    // After the skip, recNo sits one past the last record, e.g. 3 records leave recNo at 4, giving
    // 3.
    return source->recNo() - 1;
}
