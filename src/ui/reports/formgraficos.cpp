/*
 * Shows one campaign's statistics in a dialog: a chooser filled once with the campaigns, three
 * list tabs (sent, failed, whole log) and a donut of send groups. Nothing loads until the first
 * show. After that, a campaign change or a tab switch goes through PageControlChange, which reads
 * the current tab's list if it is not yet read for the chosen campaign and, on the chart tab,
 * rebuilds the donut. m_listCampaign remembers the campaign each list was read for, so a tab shown
 * again for the same campaign is not queried twice. Export runs its own query for the current list
 * and campaign.
 */
#include "formgraficos.h"

#include "core/datamodule.h"
#include "core/errors.h"
#include "framework/safecall.h"
#include "reportgrid.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QPieSeries>
#include <QPieSlice>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQueryModel>
#include <QTabWidget>
#include <QVBoxLayout>

using engine::CampaignStatistics::TLogList;

namespace {

// Grey shared by the legend and the sector labels.
const QColor TextColor(0x77, 0x77, 0x77);

// The one font for chart text; bold marks a hovered sector.
QFont chartFont(bool bold = false)
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(12);
    f.setBold(bold);
    return f;
}

// A hovered sector lifts by about 10 pixels, turns bold and half transparent.
void connectHover(QPieSlice *slice)
{
    // The colour is captured once, when connecting, so hovering only toggles alpha on that colour
    // and never compounds it; leaving restores it exactly.
    const QColor normal = slice->color();
    // With the slice as context, the connection ends when the slice is deleted, as removeAllSeries
    // does on the next rebuild.
    QObject::connect(slice, &QPieSlice::hovered, slice, [slice, normal](bool on) {
        slice->setExploded(on);
        slice->setLabelFont(chartFont(on));
        QColor c = normal;
        c.setAlphaF(on ? 0.5 : 1.0);
        slice->setColor(c);
    });
}

}  // namespace

TFormGraficos::TFormGraficos(QWidget *parent)
    : QDialog(parent)
{
    TDataModuleMain *dm = core::dataModuleMain();
    setObjectName(QStringLiteral("FormGraficos"));
    setWindowTitle(dm->qLocalize(QStringLiteral("Gráficos y estadísticas")));
    resize(700, 550);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(new THeaderBand(
        dm->qLocalize(QStringLiteral("Gráficos y estadísticas")),
        dm->qLocalize(QStringLiteral(
            "Esta herramienta le permite obtener información acerca de los envíos para cada campaña")),
        this));

    auto *body = new QVBoxLayout;
    body->setContentsMargins(8, 8, 8, 0);
    auto *info = new QLabel(dm->qLocalize(QStringLiteral("Información general")), this);
    info->setObjectName(QStringLiteral("LabelInformacion"));
    QFont bold = info->font();
    bold.setBold(true);
    info->setFont(bold);
    body->addWidget(info);
    auto *chooserRow = new QHBoxLayout;
    auto *chooserLabel = new QLabel(dm->qLocalize(QStringLiteral("Campaña a consultar:")), this);
    ComboMailings = new QComboBox(this);
    ComboMailings->setObjectName(QStringLiteral("ComboMailings"));
    ComboMailings->setEditable(false);
    ComboMailings->setMinimumWidth(300);
    // Ties the label to the chooser, and the label's text doubles as the chooser's accessible
    // name.
    chooserLabel->setBuddy(ComboMailings);
    ComboMailings->setAccessibleName(chooserLabel->text());
    chooserRow->addWidget(chooserLabel);
    chooserRow->addWidget(ComboMailings);
    chooserRow->addStretch();
    body->addLayout(chooserRow);

    PageControl = new QTabWidget(this);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    // Builds one list tab and hands its grid and model back through the reference parameters.
    // Names follow the tab: "TabOk" gives "DBGridOk". Tabs are added in call order, so the chart
    // tab lands third, between the failures and the log.
    const auto listTab = [&](const QString &name, const QString &caption, TReportGrid *&grid,
                             QSqlQueryModel *&model) {
        auto *tab = new QWidget(PageControl);
        tab->setObjectName(name);
        grid = new TReportGrid(tab);
        grid->setObjectName(QStringLiteral("DBGrid") + name.mid(3));
        grid->setAccessibleName(caption);
        grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grid->setSelectionBehavior(QAbstractItemView::SelectRows);
        // The model belongs to the dialog and starts empty until openLists gives it a query.
        model = new QSqlQueryModel(this);
        grid->setModel(model);
        auto *l = new QVBoxLayout(tab);
        l->setContentsMargins(4, 4, 4, 4);
        l->addWidget(grid);
        PageControl->addTab(tab, caption);
    };
    listTab(QStringLiteral("TabOk"), dm->qLocalize(QStringLiteral("Correos enviados")), DBGridOk, QueryOk);
    listTab(QStringLiteral("TabKo"), dm->qLocalize(QStringLiteral("Correos fallidos")), DBGridKo, QueryKo);

    TabGrafico = new QWidget(PageControl);
    TabGrafico->setObjectName(QStringLiteral("TabGrafico"));
    // The chart has no parent; the QChartView built below takes it over.
    auto *chart = new QChart;
    chart->setBackgroundBrush(Qt::white);
    chart->setBackgroundPen(QPen(QColor(0xee, 0xee, 0xee), 1));
    chart->setBackgroundRoundness(10);
    chart->setDropShadowEnabled(true);
    chart->setMargins(QMargins(10, 10, 10, 10));
    chart->legend()->setFont(chartFont());
    chart->legend()->setLabelColor(TextColor);
    chart->legend()->setAlignment(Qt::AlignRight);
    ChartView = new QChartView(chart, TabGrafico);
    ChartView->setObjectName(QStringLiteral("ChartView"));
    ChartView->setAccessibleName(dm->qLocalize(QStringLiteral("Gráfico de enviados y fallidos")));
    ChartView->setRenderHint(QPainter::Antialiasing);
    // A fixed size also fixes the size of the saved PNG, since saving grabs this view.
    ChartView->setFixedSize(600, 260);
    ChartView->setFrameShape(QFrame::NoFrame);
    auto *save = new QPushButton(dm->qLocalize(QStringLiteral("Guardar imagen...")), TabGrafico);
    save->setObjectName(QStringLiteral("ButtonGuardarGrafico"));
    // Without autoDefault, Enter in the dialog does not press this button.
    save->setAutoDefault(false);
    auto *chartLayout = new QVBoxLayout(TabGrafico);
    chartLayout->setContentsMargins(10, 10, 10, 10);
    chartLayout->addWidget(ChartView, 0, Qt::AlignHCenter);
    chartLayout->addWidget(save, 0, Qt::AlignRight);
    chartLayout->addStretch();
    PageControl->addTab(TabGrafico, dm->qLocalize(QStringLiteral("Gráfico")));

    listTab(QStringLiteral("TabLog"), dm->qLocalize(QStringLiteral("Log completo")), DBGridLog, QueryLog);
    body->addWidget(PageControl, 1);
    layout->addLayout(body, 1);

    QPushButton *exportar = ui::addReportButtons(this, layout);
    connect(exportar, &QPushButton::clicked, this, [this] { framework::safeCall([this] { ButtonExportarClick(); }); });
    connect(save, &QPushButton::clicked, this, [this] { framework::safeCall([this] { ButtonGuardarGraficoClick(); }); });
    connect(PageControl, &QTabWidget::currentChanged, this, [this] { framework::safeCall([this] { PageControlChange(); }); });

    // The chooser is filled before its signal is connected, so adding the first campaign, which
    // makes it current, does not call campaignChanged.
    framework::safeCall([this] { FormCreate(); });
    connect(ComboMailings, &QComboBox::currentIndexChanged, this,
            [this] { framework::safeCall([this] { campaignChanged(); }); });
}

void TFormGraficos::FormCreate()
{
    ComboMailings->clear();
    const QList<engine::CampaignStatistics::TCampaignName> campaigns =
        engine::CampaignStatistics::campaigns(core::dataModuleMain()->Connection());
    for (const auto &c : campaigns)
        ComboMailings->addItem(c.name, c.id);
}

void TFormGraficos::SetCampaign(int idMailings)
{
    const int index = ComboMailings->findData(idMailings);
    if (index >= 0)
        ComboMailings->setCurrentIndex(index);
}

int TFormGraficos::Campaign() const
{
    // An empty chooser with no campaigns yields 0 rather than the data of index -1.
    return ComboMailings->currentIndex() < 0 ? 0 : ComboMailings->currentData().toInt();
}

void TFormGraficos::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // m_opened lets only the first show load data; showing the dialog again after hiding it
    // reloads nothing.
    if (!m_opened) {
        m_opened = true;
        framework::safeCall([this] { FormShow(); });
    }
}

void TFormGraficos::FormShow()
{
    PageControlChange();
}

void TFormGraficos::campaignChanged()
{
    if (!m_opened)
        return;  // the lists open when the window is shown
    PageControlChange();
}

void TFormGraficos::openLists()
{
    // Each list is read when its tab is shown: on a campaign with a million log
    // rows every list costs a sort of the campaign's rows before its first row.
    const int id = Campaign();
    const QSqlDatabase db = core::dataModuleMain()->Connection();
    const QList<TReportGrid::TShown> address{{QStringLiteral("LogText"), QStringLiteral("Email"), 400}};
    const struct
    {
        TLogList list;
        QList<TReportGrid::TShown> columns;
    } lists[] = {
        {TLogList::Sent, address},
        // The reason takes the room the address leaves: read without a sideways scroll.
        {TLogList::Failed, {{QStringLiteral("LogText"), QStringLiteral("Email"), 260},
                            {QStringLiteral("Motivo"), QStringLiteral("Motivo"), 400}}},
        {TLogList::All,
         {{QStringLiteral("LogDate"), QStringLiteral("Fecha"), 150},
          {QStringLiteral("Tipo"), QStringLiteral("Tipo"), 140},
          {QStringLiteral("Error"), QStringLiteral("Error"), 64},
          {QStringLiteral("LogText"), QStringLiteral("Mensaje"), 270}}},
    };
    for (const auto &l : lists) {
        TReportGrid *grid = gridOf(l.list);
        // The enum's value indexes m_listCampaign, which has three slots.
        const int index = int(l.list);
        // A list is read only when its tab is current and it was last read for another campaign.
        // Example: on the log tab with campaign 5, the log's slot starts at -1, so the query runs
        // and 5 is stored. Coming back with 5 still chosen skips it.
        if (grid->parentWidget() != PageControl->currentWidget() || m_listCampaign[index] == id)
            continue;
        m_listCampaign[index] = id;
        // The model fetches rows as the grid scrolls to them.
        listModel(l.list)->setQuery(engine::CampaignStatistics::openList(db, l.list, id));
        grid->setShownColumns(l.columns, l.list == TLogList::Failed);
    }
}

QSqlQueryModel *TFormGraficos::listModel(TLogList list) const
{
    // Sent and Failed have their own models; All, and any other value, falls to the log's model.
    switch (list) {
    case TLogList::Sent:
        return QueryOk;
    case TLogList::Failed:
        return QueryKo;
    case TLogList::All:
        break;
    }
    return QueryLog;
}

TReportGrid *TFormGraficos::gridOf(TLogList list) const
{
    // Same mapping as listModel, here for the grids.
    switch (list) {
    case TLogList::Sent:
        return DBGridOk;
    case TLogList::Failed:
        return DBGridKo;
    case TLogList::All:
        break;
    }
    return DBGridLog;
}

QChart *TFormGraficos::chart() const
{
    return ChartView->chart();
}

void TFormGraficos::PageControlChange()
{
    // openLists reads nothing for the chart tab, which holds no grid. The donut is rebuilt on
    // every visit instead.
    openLists();
    if (PageControl->currentWidget() == TabGrafico)
        ButtonGraficoClick();
}

void TFormGraficos::ButtonGraficoClick()
{
    const QList<engine::CampaignStatistics::TSendGroup> groups =
        engine::CampaignStatistics::sendGroups(core::dataModuleMain()->Connection(), Campaign());
    QChart *c = chart();
    // removeAllSeries deletes the old series and its slices, so each rebuild starts from an empty
    // chart.
    c->removeAllSeries();
    auto *series = new QPieSeries;
    series->setPieSize(0.62);  // room above and below for the slices' labels
    series->setHoleSize(0.2);
    for (int i = 0; i < groups.size(); ++i) {
        const auto &g = groups.at(i);
        // A group without a label shows only its total, such as "42"; otherwise it shows "label:
        // total", such as "Enviados: 42".
        QPieSlice *slice = series->append(
            g.label.isEmpty() ? QString::number(g.total) : QStringLiteral("%1: %2").arg(g.label).arg(g.total),
            qreal(g.total));
        // A sector keeps its colour whatever others there are: "Enviados" alone
        // is never drawn in the failure colour.
        const engine::CampaignStatistics::THsv hsv = engine::CampaignStatistics::sectorColor(engine::CampaignStatistics::sectorIndex(g));
        slice->setColor(QColor::fromHsv(hsv.hue, hsv.saturation, hsv.value));
        slice->setBorderColor(Qt::white);
        slice->setLabelVisible(true);
        slice->setLabelFont(chartFont());
        slice->setLabelColor(TextColor);
        slice->setExplodeDistanceFactor(0.12);  // a few pixels out on hover
        // Called after setColor, since connectHover keeps the colour it finds as the resting one.
        connectHover(slice);
    }
    c->addSeries(series);
    // With no groups the pie is empty and the legend is hidden.
    c->legend()->setVisible(!groups.isEmpty());
}

void TFormGraficos::ButtonExportarClick()
{
    TLogList list;
    QWidget *tab = PageControl->currentWidget();
    // The chart tab has no rows to export.
    if (tab == TabGrafico)
        return;
    // The current tab is matched through each grid's parent, the tab widget listTab made for it.
    if (tab == DBGridOk->parentWidget())
        list = TLogList::Sent;
    else if (tab == DBGridKo->parentWidget())
        list = TLogList::Failed;
    else
        list = TLogList::All;
    // The export runs its own query instead of reading the model, which holds only the rows
    // fetched so far.
    QSqlQuery query = engine::CampaignStatistics::openList(core::dataModuleMain()->Connection(), list, Campaign(), true);
    ui::exportGrid(gridOf(list), query);
}

void TFormGraficos::ButtonGuardarGraficoClick()
{
    TDataModuleMain *dm = core::dataModuleMain();
    QString fileName = dm->ui()->GetSaveFileName(dm->qLocalize(QStringLiteral("Guardar gráfico")),
                                                 QStringLiteral("Imagen PNG (*.png)"),
                                                 QStringLiteral("grafico.png"));
    if (fileName.isEmpty())
        return;
    // The extension is added when it is missing, in any case: "chart" becomes "chart.png", while
    // "chart.PNG" is kept.
    if (!fileName.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive))
        fileName += QStringLiteral(".png");
    // The name is checked against the database file before anything is written.
    core::refuseDatabaseFile(fileName, dm->databaseFile());
    // Off the chart tab the donut may be stale or for another campaign, so it is rebuilt for the
    // chosen one before the grab.
    if (PageControl->currentWidget() != TabGrafico)
        ButtonGraficoClick();
    // The view is grabbed as drawn, at its fixed 600 by 260 pixels; a failed write throws with the
    // file name.
    if (!ChartView->grab().save(fileName, "PNG"))
        throw EPellimoreError(dm->qLocalize(QStringLiteral("No se pudo guardar la imagen en %1.")).arg(fileName));
}
