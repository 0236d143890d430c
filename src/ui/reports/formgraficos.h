#pragma once

#include "engine/reports/campaignstatistics.h"

#include <QDialog>

class QChart;
class QChartView;
class QComboBox;
class QSqlQueryModel;
class QTabWidget;
class TReportGrid;

// Statistics and charts: for one campaign at a time, the addresses sent to, the
// failures with their reasons, a donut of sent against failed, and the whole log.
class TFormGraficos : public QDialog
{
    Q_OBJECT
public:
    explicit TFormGraficos(QWidget *parent = nullptr);

    // The campaign shown (the chooser's value); the caller sets it before showing.
    // A key the chooser does not offer leaves the current choice.
    void SetCampaign(int idMailings);
    int Campaign() const;

    void FormCreate();
    void FormShow();
    void PageControlChange();
    void ButtonGraficoClick();
    void ButtonExportarClick();
    // Saves the chart as a PNG image chosen by the user.
    void ButtonGuardarGraficoClick();

    // The list's model; it follows the chosen campaign once its tab is shown.
    QSqlQueryModel *listModel(engine::CampaignStatistics::TLogList list) const;
    QChart *chart() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void campaignChanged();
    void openLists();
    TReportGrid *gridOf(engine::CampaignStatistics::TLogList list) const;

    QComboBox *ComboMailings;
    QTabWidget *PageControl;
    QWidget *TabGrafico;
    QChartView *ChartView;
    TReportGrid *DBGridOk, *DBGridKo, *DBGridLog;
    QSqlQueryModel *QueryOk, *QueryKo, *QueryLog;
    bool m_opened = false;
    int m_listCampaign[3] = {-1, -1, -1};  // campaign each list was read for
};
