/*
 * Prepares a built window's widgets. setMainConfig walks every child: it gives grids a
 * display-format delegate, sets date formats, resolves format placeholders and sends the events of
 * data widgets to the window's own event filter. setGridLayout saves or restores each grid's
 * column widths, order and visibility in an ini file, matching columns by field name through
 * columnFieldName. setMainConfig and buddyLabel both install, once per process, an accessibility
 * factory that names combo boxes after their caption.
 */
#include "windowsetup.h"

#include "core/datamodule.h"
#include "core/formats.h"
#include "core/inifile.h"
#include "displayformatdelegate.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QSqlQueryModel>
#include <QSqlRecord>
#include <QTableView>
#include <QTextEdit>
#include <QToolButton>

namespace {

// A drop-down list as screen readers see it. Qt's own interface on Linux names a
// combo box after its current item (the caption is left to the "labelled by"
// relation), so a combo box captioned "Tipo de cuenta" is announced, and found by
// name through AT-SPI, as "IMAP". This one keeps the caption as the name and the
// chosen item as the value; the popup list and the edit field stay its children.
class TAccessibleComboBox : public QAccessibleWidget
{
public:
    explicit TAccessibleComboBox(QComboBox *combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QComboBox *combo() const { return static_cast<QComboBox *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        // An editable combo's value is its edit field's text, which need not match any item;
        // otherwise it is the current item's text.
        const QString value = combo()->isEditable() && combo()->lineEdit() ? combo()->lineEdit()->text()
                                                                           : combo()->currentText();
        if (t == QAccessible::Name)
            return combo()->accessibleName().isEmpty() ? value : combo()->accessibleName();
        if (t == QAccessible::Value)
            return value;
        return QAccessibleWidget::text(t);
    }
    // The popup view is always child 0 and the edit field, when there is one, child 1, as child
    // and indexOfChild also count them.
    int childCount() const override { return combo()->isEditable() && combo()->lineEdit() ? 2 : 1; }
    QAccessibleInterface *child(int index) const override
    {
        if (index == 0)
            return QAccessible::queryAccessibleInterface(combo()->view());
        if (index == 1 && combo()->isEditable() && combo()->lineEdit())
            return QAccessible::queryAccessibleInterface(combo()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        if (child->object() == combo()->view())
            return 0;
        if (combo()->lineEdit() && child->object() == combo()->lineEdit())
            return 1;
        return -1;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = combo()->view()->isVisible();
        s.editable = combo()->isEditable();
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString &action) override
    {
        // Both actions toggle the popup: a visible one is hidden, a hidden one is shown.
        if (action != showMenuAction() && action != pressAction())
            return;
        if (combo()->view()->isVisible())
            combo()->hidePopup();
        else
            combo()->showPopup();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

QAccessibleInterface *accessibleComboFactory(const QString &, QObject *object)
{
    auto *combo = qobject_cast<QComboBox *>(object);
    if (combo && combo->isWidgetType())
        return new TAccessibleComboBox(combo);
    return nullptr;
}

void installAccessibleNames()
{
    // The static flag keeps the factory from being installed twice, since setMainConfig and
    // buddyLabel both call this.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(accessibleComboFactory);
}

// "qMoney" & co. are placeholders for the formats the data module holds.
QString resolveFormat(const QString &format)
{
    const TDataModuleMain *dm = core::dataModuleMain();
    // Without a data module a placeholder resolves to an empty format; any other format string
    // passes through unchanged.
    if (format == QLatin1String("qMoney"))
        return dm ? dm->sMoneyFormat : QString();
    if (format == QLatin1String("qMoneyTotal"))
        return dm ? dm->sMoneyTotalFormat : QString();
    if (format == QLatin1String("qPercent2d"))
        return dm ? dm->sPercent2d : QString();
    return format;
}

} // namespace

void framework::setMainConfig(QWidget *window)
{
    installAccessibleNames();
    // Without a data module the scale is 1.0, so tool button icons keep their size.
    const double scale = core::dataModuleMain() ? core::dataModuleMain()->GetScreenScale() : 1.0;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (auto *grid = qobject_cast<QTableView *>(w)) {
            // The window filters the events of every data widget handled below, so its eventFilter
            // sees them all.
            grid->installEventFilter(window);
            auto *delegate = qobject_cast<TDisplayFormatDelegate *>(grid->itemDelegate());
            // A delegate that is already set is kept together with its column formats; only a grid
            // without one gets a new delegate, owned by the grid.
            if (!delegate) {
                delegate = new TDisplayFormatDelegate(grid);
                grid->setItemDelegate(delegate);
            }
            delegate->dateFormat = Formats::DisplayDate;
            // Column formats stored as placeholders such as qMoney are replaced in place by the
            // data module's format.
            for (auto it = delegate->columnFormats.begin(); it != delegate->columnFormats.end(); ++it)
                it.value() = resolveFormat(it.value());
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            combo->installEventFilter(window);
            combo->hidePopup();
        } else if (auto *date = qobject_cast<QDateEdit *>(w)) {
            date->setDisplayFormat(Formats::DisplayDate);
            date->installEventFilter(window);
        } else if (auto *tool = qobject_cast<QToolButton *>(w)) {
            // Above a scale of 1 each tool button's icon size is doubled, so 16x16 becomes 32x32.
            if (scale > 1.0)
                tool->setIconSize(tool->iconSize() * 2);
        } else if (qobject_cast<QAbstractButton *>(w) && w->property("dataField").isValid()) {
            // Only buttons that carry a dataField property are filtered; buttons without it are
            // left alone.
            w->installEventFilter(window);
        } else if (qobject_cast<QLineEdit *>(w) || qobject_cast<QAbstractSpinBox *>(w)
                   || qobject_cast<QPlainTextEdit *>(w) || qobject_cast<QTextEdit *>(w)) {
            w->installEventFilter(window);
            const QVariant format = w->property("displayFormat");
            if (format.isValid())
                w->setProperty("displayFormat", resolveFormat(format.toString()));
        }
    }
}

QString framework::columnFieldName(const QAbstractItemModel *model, int column)
{
    const QAbstractItemModel *source = model;
    // A SQL query model names columns by its record's field names; other models by the UserRole
    // header, as TQMemoryTable gives it, falling back to the display header.
    if (auto *sql = qobject_cast<const QSqlQueryModel *>(source))
        return sql->record().fieldName(column);
    return model->headerData(column, Qt::Horizontal, Qt::UserRole).toString().isEmpty()
               ? model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString()
               : model->headerData(column, Qt::Horizontal, Qt::UserRole).toString();
}

void framework::setGridLayout(QWidget *ParentControl, const QString &sFormName, bool bSave, const QString &iniFile)
{
    // An explicit ini file wins, then layout.ini in the data module's path; with neither, nothing
    // is saved or restored.
    const QString path = !iniFile.isEmpty() ? iniFile
                         : core::dataModuleMain() ? core::dataModuleMain()->sPath + QStringLiteral("layout.ini")
                                            : QString();
    if (path.isEmpty())
        return;
    TIniFile ini(path);
    ini.load();

    const auto grids = ParentControl->findChildren<QTableView *>();
    for (QTableView *grid : grids) {
        if (!grid->model())
            continue;
        QHeaderView *header = grid->horizontalHeader();
        // Each column gets an ini section named form.grid.field, such as "Orders.grid1.Amount",
        // holding the keys Width, Index and Visible.
        const QString prefix = sFormName + u'.' + grid->objectName() + u'.';
        if (bSave) {
            for (int visual = 0; visual < header->count(); ++visual) {
                const int logical = header->logicalIndex(visual);
                const QString section = prefix + columnFieldName(grid->model(), logical);
                const bool hidden = header->isSectionHidden(logical);
                // A hidden section reports no width: keep the one saved before.
                const QString width = hidden ? ini.value(section, QStringLiteral("Width"),
                                                         QString::number(header->defaultSectionSize()))
                                             : QString::number(header->sectionSize(logical));
                // The section is erased first so that keys from an older layout do not linger.
                ini.eraseSection(section);
                ini.writeValue(section, QStringLiteral("Width"), width);
                ini.writeValue(section, QStringLiteral("Index"), QString::number(visual));
                ini.writeValue(section, QStringLiteral("Visible"), hidden ? QStringLiteral("0") : QStringLiteral("1"));
            }
            continue;
        }
        // Names are collected in the current visual order before anything moves, since moveSection
        // changes which logical column sits at each visual index.
        QStringList names;
        for (int visual = 0; visual < header->count(); ++visual)
            names << columnFieldName(grid->model(), header->logicalIndex(visual));
        for (const QString &name : names) {
            int logical = -1;
            for (int c = 0; c < grid->model()->columnCount(); ++c)
                if (columnFieldName(grid->model(), c) == name)
                    logical = c;
            const TIniFile::Pairs pairs = ini.section(prefix + name);
            if (logical < 0 || pairs.isEmpty())
                return;  // a column without a layout ends the whole restore
            for (const auto &[key, value] : pairs) {
                if (key.compare(QLatin1String("Width"), Qt::CaseInsensitive) == 0)
                    header->resizeSection(logical, value.toInt());
                else if (key.compare(QLatin1String("Index"), Qt::CaseInsensitive) == 0)
                    header->moveSection(header->visualIndex(logical), qBound(0, value.toInt(), header->count() - 1));
                else if (key.compare(QLatin1String("Visible"), Qt::CaseInsensitive) == 0)
                    header->setSectionHidden(logical, value != QLatin1String("1"));
            }
        }
        grid->viewport()->update();
    }
    if (bSave)
        ini.save();
}

QLabel *framework::buddyLabel(const QString &text, QWidget *buddy, QWidget *parent)
{
    installAccessibleNames();
    auto *label = new QLabel(text, parent ? parent : buddy->parentWidget());
    label->setBuddy(buddy);
    // The accessible name drops colons and ampersands, so "&Nombre:" is read as "Nombre".
    buddy->setAccessibleName(QString(text).remove(u':').remove(u'&'));
    return label;
}
