#pragma once

#include "engine/reports/campaignstatistics.h"

#include <QDialog>
#include <QSqlTableModel>

class QTabWidget;
class QToolButton;
class TReportGrid;

// The rows of one kind of global address (subscriptions, cancellations or
// returned mail), newest first. Every row written through it is completed as a
// global row of its kind with the current time.
class TAddressModel : public QSqlTableModel
{
    Q_OBJECT
public:
    TAddressModel(engine::CampaignStatistics::TAddressKind kind, const QSqlDatabase &db, QObject *parent = nullptr);
    engine::CampaignStatistics::TAddressKind kind() const { return m_kind; }

protected:
    QString selectStatement() const override;

private:
    void complete(QSqlRecord &record) const;
    engine::CampaignStatistics::TAddressKind m_kind;
};

// One tab of the subscriptions window: a navigator (insert, delete, post) over
// an editable grid of one kind of address.
class TAddressPage : public QWidget
{
    Q_OBJECT
public:
    TAddressPage(engine::CampaignStatistics::TAddressKind kind, const QString &suffix, QWidget *parent = nullptr);

    void open();
    // Writes the pending row to the table; an inserted row left without changes
    // is dropped instead. Throws EPellimoreError when the database refuses it.
    void post();
    void insert();
    // Asks first; only Yes deletes.
    void remove();
    bool hasPending() const;

    TAddressModel *model() const { return m_model; }
    TReportGrid *grid() const { return m_grid; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void focusChanged(QWidget *old, QWidget *now);
    void currentRowChanged(int current, int previous);
    void selectKey(qint64 key);

    TAddressModel *m_model;
    TReportGrid *m_grid;
    int m_insertedRow = -1;      // row of a pending insert, -1 when none
    bool m_posting = false;
};

// Subscriptions and returned mail: the global address rows in three tabs.
class TFormSuscripciones : public QDialog
{
    Q_OBJECT
public:
    explicit TFormSuscripciones(QWidget *parent = nullptr);

    void FormShow();
    void ButtonExportarClick();
    TAddressPage *activePage() const;
    TAddressPage *page(engine::CampaignStatistics::TAddressKind kind) const;

    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    QTabWidget *PageControl;
    QList<TAddressPage *> m_pages;
    bool m_opened = false;
};
