/*
 * Opens the statistics and subscriptions forms without blocking and returns them at once, still
 * open, to the caller.
 */
#include "reportscreenshots.h"

#include "formgraficos.h"
#include "formsuscripciones.h"

#include <QTabWidget>

QDialog *ui::openStatisticsWindow(int idMailings, QWidget *parent)
{
    auto *form = new TFormGraficos(parent);
    form->SetCampaign(idMailings);
    form->show();
    // The chart tab is chosen only when the form has a tab widget named PageControl.
    if (auto *pages = form->findChild<QTabWidget *>(QStringLiteral("PageControl")))
        pages->setCurrentWidget(form->findChild<QWidget *>(QStringLiteral("TabGrafico")));
    return form;
}

QDialog *ui::openSubscriptionsWindow(QWidget *parent)
{
    auto *form = new TFormSuscripciones(parent);
    form->show();
    return form;
}
