#include "mainform.h"

#include "core/datamodule.h"
#include "framework/windowsetup.h"

#include <QLabel>

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Pellimore"));
    setCentralWidget(new QLabel(QStringLiteral("Pellimore"), this));
    resize(1024, 700);
    SetMainConfig(this);
}
