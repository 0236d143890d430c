#pragma once

#include "mail/compose/mergefields.h"

#include <functional>
#include <memory>

class TRecipientSource;

// The record the editor's preview shows, anywhere in a contact list, without
// keeping the list in memory: the list is read forward and opened again to go
// back. The count walks the list once, on a source of its own.
class TPreviewCursor
{
public:
    using Opener = std::function<std::unique_ptr<TRecipientSource>()>;
    explicit TPreviewCursor(Opener open);
    ~TPreviewCursor();

    // Moves to record recNo (from 1); beyond the end it stops on the last record.
    // Returns the record number reached (0 for an empty list).
    int moveTo(int recNo);
    int recNo() const { return m_recNo; }
    bool isEmpty() const { return m_recNo == 0; }
    // Columns and values of the current record.
    TMergeRecord record() const;
    QString value(const QString &field) const;
    // Number of records (the list is walked once; later calls answer at once).
    int count();
    // Walks a fresh source to its end: the number of records (for a worker thread).
    static int countRecords(const Opener &open);
    void setCount(int count) { m_count = count; }

private:
    Opener m_open;
    std::unique_ptr<TRecipientSource> m_source;
    int m_recNo = 0;
    int m_count = -1;
};
