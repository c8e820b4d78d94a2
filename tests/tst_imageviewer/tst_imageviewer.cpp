// The image viewer: a large image at its own size, scrollable; Fit shows it whole and never
// enlarges a small one; Escape closes; files the view would not decode are not shown.
#include "ui/imageviewer/imageviewer.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

// Each test function drives one viewer through its public calls, and the two _data functions feed
// the rows for their namesakes.
class TestImageViewer : public QObject {
    Q_OBJECT
private slots:
    void sizes_data();
    void sizes();
    void refused_data();
    void refused();
    void escapeCloses();

private:
    QTemporaryDir dir;
};

void TestImageViewer::sizes_data()
{
    QTest::addColumn<QSize>("image");
    QTest::addColumn<bool>("scrolls"); // at its own size in a 400 x 300 window
    QTest::newRow("larger than the window") << QSize(1600, 1200) << true;
    QTest::newRow("smaller than the window") << QSize(120, 80) << false;
}

void TestImageViewer::sizes()
{
    QFETCH(QSize, image);
    QFETCH(bool, scrolls);
    QImage picture(image, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString path = dir.filePath(QStringLiteral("picture.png"));
    QVERIFY(picture.save(path));

    ImageViewer viewer;
    QVERIFY(viewer.open(path));
    viewer.resize(400, 300);
    viewer.show();
    // Scroll bar ranges are settled by layout, so they are read only after the window is on
    // screen.
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QCOMPARE(viewer.shownSize(), image);
    // The lookup goes by object name, so renaming areaImage in the viewer makes this test fail.
    auto* area = viewer.findChild<QScrollArea*>(QStringLiteral("areaImage"));
    QVERIFY(area);
    QCOMPARE(area->horizontalScrollBar()->maximum() > 0, scrolls);

    viewer.setFitted(true);
    // The viewport is measured after fitting, because scroll bars that disappear leave more room
    // than before.
    const QSize room = area->viewport()->size();
    const QSize fitted = viewer.shownSize();
    QVERIFY(fitted.width() <= room.width() && fitted.height() <= room.height());
    if (scrolls) {
        // Whole, with its proportions.
        QVERIFY(fitted.width() == room.width() || fitted.height() == room.height());
        // Cross-multiplying compares the proportions without division. For 1600 x 1200 shown as
        // 400 x 300 both products are 480000; a height of 299 gives a difference of 1600, the
        // image's width, so one pixel of rounding is still accepted.
        QVERIFY(qAbs(fitted.width() * image.height() - fitted.height() * image.width())
            <= image.width());
    } else {
        QCOMPARE(fitted, image);
    }
    viewer.setFitted(false);
    QCOMPARE(viewer.shownSize(), image);
}

void TestImageViewer::refused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not an image") << QByteArray("plain text, not pixels");
    // A PNG header that claims 60000 x 60000 pixels.
    QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"
                                         "0000ea600000ea600806000000");
    QTest::newRow("claims too many pixels") << png;
}

void TestImageViewer::refused()
{
    QFETCH(QByteArray, content);
    const QString path = dir.filePath(QStringLiteral("bad.png"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the bytes to disk before the viewer reads the same path.
    file.close();
    ImageViewer viewer;
    QVERIFY(!viewer.open(path));
    QVERIFY(viewer.image().isNull());
}

void TestImageViewer::escapeCloses()
{
    QImage picture(50, 40, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString path = dir.filePath(QStringLiteral("small.png"));
    QVERIFY(picture.save(path));
    // The viewer has to live on the heap because Escape is expected to delete it. The QPointer
    // turns null on deletion, which is what the last check waits for.
    QPointer<ImageViewer> viewer = new ImageViewer;
    QVERIFY(viewer->open(path));
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    QTest::keyClick(viewer, Qt::Key_Escape);
    // Closed and gone.
    QTRY_VERIFY(viewer.isNull());
}

QTEST_MAIN(TestImageViewer)
#include "tst_imageviewer.moc"
