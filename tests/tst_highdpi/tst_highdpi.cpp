// The start-up high-DPI rule: a scaling the user chose through the environment is left
// alone; otherwise Qt follows the screen's own factor. Runs without an application object,
// as the rule itself must.
#include "highdpi.h"

#include <QCoreApplication>
#include <QtTest>

class TestHighDpi : public QObject {
    Q_OBJECT
private slots:
    void rule_data();
    void rule();
    void apply_data();
    void apply();
};

void TestHighDpi::rule_data()
{
    QTest::addColumn<QByteArray>("scaleFactor");
    QTest::addColumn<QByteArray>("screenScaleFactors");
    QTest::addColumn<bool>("changes");

    QTest::newRow("both unset") << QByteArray() << QByteArray() << true;
    QTest::newRow("scale factor set") << QByteArray("2") << QByteArray() << false;
    QTest::newRow("scale factor odd value") << QByteArray("0") << QByteArray() << false;
    QTest::newRow("screen factors set") << QByteArray() << QByteArray("1.5") << false;
    QTest::newRow("screen factors named") << QByteArray() << QByteArray("DP-1=2;HDMI-1=1") << false;
    QTest::newRow("both set") << QByteArray("1") << QByteArray("2") << false;
    // A blank value is still a value the user set.
    QTest::newRow("scale factor blank") << QByteArray(" ") << QByteArray() << false;
}

void TestHighDpi::rule()
{
    QFETCH(QByteArray, scaleFactor);
    QFETCH(QByteArray, screenScaleFactors);
    QFETCH(bool, changes);
    const HighDpiDecision d = decideHighDpi(scaleFactor, screenScaleFactors);
    QCOMPARE(d.setAutoScreenScaleFactor, changes);
    QCOMPARE(d.enableHighDpiScaling, changes);
}

void TestHighDpi::apply_data()
{
    QTest::addColumn<QByteArray>("scaleFactor");
    QTest::addColumn<QByteArray>("screenScaleFactors");
    QTest::addColumn<QByteArray>("autoBefore");
    QTest::addColumn<QByteArray>("autoAfter");
    QTest::addColumn<bool>("attribute");

    // An earlier value of the automatic factor is overwritten when the rule applies ...
    QTest::newRow("unset, auto was 0")
        << QByteArray() << QByteArray() << QByteArray("0") << QByteArray("1") << true;
    QTest::newRow("unset, auto absent")
        << QByteArray() << QByteArray() << QByteArray() << QByteArray("1") << true;
    // ... and left exactly as it was when the user chose a factor.
    QTest::newRow("scale set keeps auto")
        << QByteArray("2") << QByteArray() << QByteArray("0") << QByteArray("0") << false;
    QTest::newRow("screens set keeps auto absent")
        << QByteArray() << QByteArray("2") << QByteArray() << QByteArray() << false;
}

static void setOrUnset(const char* name, const QByteArray& value)
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

void TestHighDpi::apply()
{
    QFETCH(QByteArray, scaleFactor);
    QFETCH(QByteArray, screenScaleFactors);
    QFETCH(QByteArray, autoBefore);
    QFETCH(QByteArray, autoAfter);
    QFETCH(bool, attribute);

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, false);
    setOrUnset("QT_SCALE_FACTOR", scaleFactor);
    setOrUnset("QT_SCREEN_SCALE_FACTORS", screenScaleFactors);
    setOrUnset("QT_AUTO_SCREEN_SCALE_FACTOR", autoBefore);

    applyHighDpiRule();

    QCOMPARE(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), autoAfter);
    QCOMPARE(qEnvironmentVariableIsSet("QT_AUTO_SCREEN_SCALE_FACTOR"), !autoAfter.isNull());
    QCOMPARE(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling), attribute);
    // The rule only reads the user's own variables.
    QCOMPARE(qgetenv("QT_SCALE_FACTOR"), scaleFactor);
    QCOMPARE(qgetenv("QT_SCREEN_SCALE_FACTORS"), screenScaleFactors);
}

QTEST_APPLESS_MAIN(TestHighDpi)
#include "tst_highdpi.moc"
