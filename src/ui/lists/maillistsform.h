#pragma once

#include "framework/qdbform.h"
#include "framework/qdbformlist.h"
#include "engine/lists/listpagemodel.h"

#include <QPointer>
#include <QStyledItemDelegate>
#include <functional>

class QAbstractItemModel;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTableWidget;
class QTabWidget;
class QToolBar;
class TQDBComboBox;
struct TListContext;

namespace ui {
// The width at which a grid column shows a usual e-mail address whole.
int emailColumnWidth(const QWidget *view);
} // namespace ui

// The list window's "Tipo": a list kept in the application's own database (a
// blank list created here) is shown as "Interna", whatever driver reads it.
class TListTypeDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    TListTypeDelegate(const QAbstractItemModel *rows, QString databaseFile, QObject *parent);
    // The text shown for a cell of the type column.
    QString shownText(const QModelIndex &index) const;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    const QAbstractItemModel *m_rows;
    QString m_databaseFile;
};

// Edit window of a contact list: a blank list created in the application's database
// (page 1), the link to an existing source (page 2) and its rows (page 3, editable
// where the changes reach the source). Connecting, reading and querying run off the
// window's thread with a busy indicator.
class TQDBFormMailLists : public TQDBForm
{
    Q_OBJECT
public:
    explicit TQDBFormMailLists(QWidget *parent = nullptr);
    ~TQDBFormMailLists() override;

    // Handlers.
    void cxDBComboTipoChange();
    void cxButtonConfigurarClick();   // "Abrir..."
    void cxButtonMySQLConnectClick(); // "Conectar..."
    void cxDBComboTablesClosePopup(); // a table chosen
    void cxButtonVerClick();          // "Ver"
    void ButtonCrearClick();          // "Crear lista de contactos"

    // The recipients of a list row, for the campaign editor's preview (read on demand).
    QAbstractItemModel *GetDataSet(const QSqlRecord &listRow, QObject *owner) const;

    // Set when a blank list has been created; reading it clears it.
    bool takeCreatedMark();
    bool isBusy() const { return m_busy > 0; }
    TListPageModel *previewModel() const { return m_preview; }

signals:
    // The rows of "Ver" are showing (ok) or could not be read.
    void previewReady(bool ok);
    // A connect step ended.
    void connected(bool ok);

protected:
    void FormShow() override;
    void FormClose() override;

private:
    void showPreview(bool silent, bool proposeEmail);
    void fitGridColumns(const QStringList &fields, bool csv);
    void connectSource();
    void setBusy(bool busy, const QString &text = {});
    void closePreview();
    TListContext context() const;

    QTabWidget *m_tabs;
    QTableWidget *m_fieldsGrid;
    QPushButton *m_crear;
    TQDBComboBox *m_tipo;
    QPushButton *m_abrir;
    QLineEdit *m_server, *m_port, *m_user, *m_password, *m_dbName;
    QPushButton *m_conectar;
    TQDBComboBox *m_tables;
    QPushButton *m_ver;
    QPlainTextEdit *m_sql;
    QToolBar *m_navigator;
    QLabel *m_readOnly;
    QTableView *m_grid;
    QProgressBar *m_progress;
    QLabel *m_busyLabel;
    QPointer<TListPageModel> m_preview;
    int m_busy = 0;
    quint64 m_generation = 0;
    bool m_created = false;
};

// The list of contact lists ("Listas de correo"), newest first.
class TQDBFormListMaillists : public TQDBFormList
{
    Q_OBJECT
public:
    explicit TQDBFormListMaillists(QWidget *parent = nullptr);

    // The recipients of list nID for the campaign editor's preview; null when there is
    // no such list. Throws EPellimoreError when the list cannot be opened.
    QAbstractItemModel *GetDataSet(int nID, QObject *owner);
};
