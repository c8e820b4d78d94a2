// The start-up high-DPI rule: a scaling the user chose through the environment is left
// alone; otherwise Qt follows the screen's own factor. Runs without an application object,
// as the rule itself must; then, on a screen scaled by 2, every icon of the bundle is drawn
// from its double-size picture, not blown up from the normal one.
#include "highdpi.h"
#include "parloxresources.h"
#include "ui/common/bundledicon.h"
#include "ui/dialogs/aboutwindow.h"

#include <QApplication>
#include <QDirIterator>
#include <QGridLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QToolButton>
#include <QtTest>

class TestHighDpi : public QObject {
    Q_OBJECT
private slots:
    void rule_data();
    void rule();
    void apply_data();
    void apply();
    // Last: it creates the application.
    void iconsAtScaleTwo();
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

void TestHighDpi::iconsAtScaleTwo()
{
    qputenv("QT_SCALE_FACTOR", "2");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    applyHighDpiRule();
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    static int argc = 1;
    static char name[] = "tst_highdpi";
    static char* argv[] = { name, nullptr };
    QApplication app(argc, argv);
    parloxInitResources();
    QCOMPARE(app.devicePixelRatio(), 2.0);

    QStringList paths;
    QDirIterator it(QStringLiteral(":/Icons"));
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QLatin1String("@2x.png")))
            paths << path;
    }
    paths.sort();
    QVERIFY(paths.size() > 10);

    // Read as the loader reads them: a plain QImage(path) would ask every image plugin.
    const auto png = [](const QString& path) {
        QImageReader reader(path, QByteArrayLiteral("png"));
        reader.setAutoDetectImageFormat(false);
        return reader.read();
    };
    const auto twiceOf = [&png](const QString& path) {
        return png(path.left(path.size() - 4) + QStringLiteral("@2x.png"));
    };
    const auto same = [](const QImage& a, const QImage& b) {
        return a.convertToFormat(QImage::Format_ARGB32_Premultiplied)
            == b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    QWidget sheet;
    auto* grid = new QGridLayout(&sheet);
    QList<QLabel*> labels;
    for (const QString& path : qAsConst(paths)) {
        const QImage normal = png(path);
        const QImage twice = twiceOf(path);
        QVERIFY2(!twice.isNull(), qPrintable(path + QStringLiteral(" has no @2x picture")));
        // The loader that avoids the image plugins picks the double picture ...
        const QPixmap pixmap = bundledIcon(path).pixmap(normal.size());
        QCOMPARE(pixmap.devicePixelRatio(), 2.0);
        QVERIFY2(same(pixmap.toImage(), twice), qPrintable(path));
        auto* label = new QLabel;
        label->setObjectName(path);
        label->setPixmap(pixmap);
        label->setFixedSize(normal.size());
        labels << label;
        auto* button = new QToolButton;
        button->setIcon(bundledIcon(path));
        button->setIconSize(QSize(24, 24));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setText(QFileInfo(path).baseName());
        const int cell = labels.size() - 1;
        grid->addWidget(label, cell / 4 * 2, cell % 4);
        grid->addWidget(button, cell / 4 * 2 + 1, cell % 4);
    }
    // ... and still loads none of them (it runs before the first window).
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QVERIFY2(!maps.readAll().contains("/imageformats/"), "an image plugin was loaded");
    // Icons made from a file name (menus, the tray, the forms) find the double picture too.
    for (const QString& path : qAsConst(paths)) {
        const QPixmap pixmap = QIcon(path).pixmap(png(path).size());
        const QImage twice = twiceOf(path);
        QVERIFY2(same(pixmap.toImage(), twice), qPrintable(path));
    }

    // Drawn on a window, pixel for pixel the double picture.
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    for (QLabel* label : qAsConst(labels)) {
        const QString path = label->objectName();
        QPixmap shot(label->size() * 2);
        shot.setDevicePixelRatio(2);
        shot.fill(Qt::transparent);
        label->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        QVERIFY2(same(shot.toImage(), twiceOf(path)), qPrintable(path));
    }
    // A picture set on a label (not an icon) is the one place a form would blow one up.
    AboutWindow about(nullptr, nullptr);
    auto* logo = about.findChild<QLabel*>(QStringLiteral("labelIcon"));
    QVERIFY(logo);
    QCOMPARE(logo->pixmap(Qt::ReturnByValue).devicePixelRatio(), 2.0);

    const QString shots = qEnvironmentVariable("PARLOX_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        sheet.grab().save(shots + QStringLiteral("/icons-scale2.png"));
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        about.grab().save(shots + QStringLiteral("/about-scale2.png"));
    }
}

QTEST_APPLESS_MAIN(TestHighDpi)
#include "tst_highdpi.moc"
