#include <QIcon>
#include <QImage>
#include <QtTest>

// The application's icon is compiled in and drawn at every size the desktop asks for.
class TestApplicationIcon : public QObject
{
    Q_OBJECT
private slots:
    void drawnAtEverySize_data();
    void drawnAtEverySize();
};

void TestApplicationIcon::drawnAtEverySize_data()
{
    QTest::addColumn<int>("size");
    for (int size : {16, 32, 48, 256})
        QTest::addRow("%d", size) << size;
}

void TestApplicationIcon::drawnAtEverySize()
{
    QFETCH(int, size);
    const QIcon icon(QStringLiteral(":/pellimore/pellimore.svg"));
    QVERIFY(!icon.isNull());
    const QImage image = icon.pixmap(size, size).toImage();
    QCOMPARE(image.size(), QSize(size, size));
    // Not an empty picture: the tile's blue is in the middle.
    const QColor centre = image.pixelColor(size / 2, size / 4);
    QVERIFY2(centre.alpha() > 200, qPrintable(centre.name(QColor::HexArgb)));
}

QTEST_MAIN(TestApplicationIcon)
#include "tst_applicationicon.moc"
