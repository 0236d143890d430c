#include "reportscreenshots.h"

#include "formgraficos.h"
#include "formsuscripciones.h"

#include <QTabWidget>

QDialog *qOpenStatisticsWindow(int idMailings, QWidget *parent)
{
    auto *form = new TFormGraficos(parent);
    form->SetCampaign(idMailings);
    form->show();
    if (auto *pages = form->findChild<QTabWidget *>(QStringLiteral("PageControl")))
        pages->setCurrentWidget(form->findChild<QWidget *>(QStringLiteral("TabGrafico")));
    return form;
}

QDialog *qOpenSubscriptionsWindow(QWidget *parent)
{
    auto *form = new TFormSuscripciones(parent);
    form->show();
    return form;
}
