#include "parloxresources.h"
#include "ui/common/bundledicon.h"

#include <QApplication>
#include <QFile>
#include <QtTest>

class TestBundledIcon : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { parloxInitResources(); }
    void sizes_data();
    void sizes();
    void loadsNoImagePlugin();
};

void TestBundledIcon::sizes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<int>>("widths");
    // Offscreen, the device pixel ratio is 1: the double size is not needed.
    QTest::newRow("normal screen") << QStringLiteral(":/Icons/advanced.png") << QList<int> { 24 };
    QTest::newRow("missing") << QStringLiteral(":/Icons/none.png") << QList<int> {};
    QTest::newRow("not PNG") << QStringLiteral(":/Icons/advanced") << QList<int> {};
}

void TestBundledIcon::sizes()
{
    QFETCH(QString, path);
    QFETCH(QList<int>, widths);
    const QIcon icon = bundledIcon(path);
    QList<int> found;
    for (const QSize& size : icon.availableSizes())
        found << size.width();
    std::sort(found.begin(), found.end());
    QCOMPARE(found, widths);
    QCOMPARE(icon.isNull(), widths.isEmpty());
}

// The reason for bundledIcon(): the log-in window's icons must not load the image plugins
// (and their libraries) before the first window is shown.
void TestBundledIcon::loadsNoImagePlugin()
{
    for (const char* name : { ":/Icons/Parlox.png", ":/Icons/advanced.png" })
        QVERIFY(!bundledIcon(QString::fromLatin1(name)).pixmap(24).isNull());
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(!mapped.contains("/imageformats/"), "an image plugin was loaded");
    QVERIFY2(!mapped.contains("/iconengines/"), "an icon engine was loaded");
}

QTEST_MAIN(TestBundledIcon)
#include "tst_bundledicon.moc"
