#include <QtTest>

class TestDataModule : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(TestDataModule)
#include "tst_datamodule.moc"
