#include "windowsetup.h"

#include "core/datamodule.h"
#include "core/formats.h"
#include "core/inifile.h"
#include "displayformatdelegate.h"

#include <QAbstractButton>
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

// "qMoney" & co. are placeholders for the formats the data module holds.
QString resolveFormat(const QString &format)
{
    const TDataModuleMain *dm = DataModuleMain();
    if (format == QLatin1String("qMoney"))
        return dm ? dm->sMoneyFormat : QString();
    if (format == QLatin1String("qMoneyTotal"))
        return dm ? dm->sMoneyTotalFormat : QString();
    if (format == QLatin1String("qPercent2d"))
        return dm ? dm->sPercent2d : QString();
    return format;
}

} // namespace

void SetMainConfig(QWidget *window)
{
    const double scale = DataModuleMain() ? DataModuleMain()->GetScreenScale() : 1.0;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (auto *grid = qobject_cast<QTableView *>(w)) {
            grid->installEventFilter(window);
            auto *delegate = qobject_cast<TDisplayFormatDelegate *>(grid->itemDelegate());
            if (!delegate) {
                delegate = new TDisplayFormatDelegate(grid);
                grid->setItemDelegate(delegate);
            }
            delegate->dateFormat = Formats::DisplayDate;
            for (auto it = delegate->columnFormats.begin(); it != delegate->columnFormats.end(); ++it)
                it.value() = resolveFormat(it.value());
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            combo->installEventFilter(window);
            combo->hidePopup();
        } else if (auto *date = qobject_cast<QDateEdit *>(w)) {
            date->setDisplayFormat(Formats::DisplayDate);
            date->installEventFilter(window);
        } else if (auto *tool = qobject_cast<QToolButton *>(w)) {
            if (scale > 1.0)
                tool->setIconSize(tool->iconSize() * 2);
        } else if (qobject_cast<QAbstractButton *>(w) && w->property("dataField").isValid()) {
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

QString qColumnFieldName(const QAbstractItemModel *model, int column)
{
    const QAbstractItemModel *source = model;
    if (auto *sql = qobject_cast<const QSqlQueryModel *>(source))
        return sql->record().fieldName(column);
    return model->headerData(column, Qt::Horizontal, Qt::UserRole).toString().isEmpty()
               ? model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString()
               : model->headerData(column, Qt::Horizontal, Qt::UserRole).toString();
}

void SetGridLayout(QWidget *ParentControl, const QString &sFormName, bool bSave, const QString &iniFile)
{
    const QString path = !iniFile.isEmpty() ? iniFile
                         : DataModuleMain() ? DataModuleMain()->sPath + QStringLiteral("layout.ini")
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
        const QString prefix = sFormName + u'.' + grid->objectName() + u'.';
        if (bSave) {
            for (int visual = 0; visual < header->count(); ++visual) {
                const int logical = header->logicalIndex(visual);
                const QString section = prefix + qColumnFieldName(grid->model(), logical);
                const bool hidden = header->isSectionHidden(logical);
                // A hidden section reports no width: keep the one saved before.
                const QString width = hidden ? ini.value(section, QStringLiteral("Width"),
                                                         QString::number(header->defaultSectionSize()))
                                             : QString::number(header->sectionSize(logical));
                ini.eraseSection(section);
                ini.writeValue(section, QStringLiteral("Width"), width);
                ini.writeValue(section, QStringLiteral("Index"), QString::number(visual));
                ini.writeValue(section, QStringLiteral("Visible"), hidden ? QStringLiteral("0") : QStringLiteral("1"));
            }
            continue;
        }
        QStringList names;
        for (int visual = 0; visual < header->count(); ++visual)
            names << qColumnFieldName(grid->model(), header->logicalIndex(visual));
        for (const QString &name : names) {
            int logical = -1;
            for (int c = 0; c < grid->model()->columnCount(); ++c)
                if (qColumnFieldName(grid->model(), c) == name)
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

QLabel *qBuddyLabel(const QString &text, QWidget *buddy, QWidget *parent)
{
    auto *label = new QLabel(text, parent ? parent : buddy->parentWidget());
    label->setBuddy(buddy);
    buddy->setAccessibleName(QString(text).remove(u':').remove(u'&'));
    return label;
}
