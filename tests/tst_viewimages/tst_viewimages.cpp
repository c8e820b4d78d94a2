// Images in the view are decoded at the size they are shown, and a page spends a bounded
// number of pixels on them, whatever sizes the files claim.

#include "ui/chatlogic/conversationpager.h"
#include "ui/chatlogic/viewimages.h"

#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Own = QStringLiteral("10001");
const QString Peer = QStringLiteral("10002");

// Writes an image to the cache and returns its path.
QString writeImage(
    const QString& cache, const QString& name, const QImage& image, const char* format)
{
    const QString path = cache + QLatin1Char('/') + name;
    QImageWriter writer(path, format);
    if (!writer.write(image))
        return QString();
    return path;
}

QImage oneBit(int side)
{
    QImage image(side, side, QImage::Format_Mono);
    image.fill(0);
    return image;
}

QImage photo(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 7 % 256, y * 3 % 256, (x ^ y) % 256));
    return image;
}

MessageRecord imageMessage(int ID, const QString& path)
{
    MessageRecord r;
    r.ID = ID;
    r.sender = Peer;
    r.time = QDateTime(QDate(2020, 1, 1), QTime(12, 0), Qt::UTC).addSecs(ID);
    r.content = "<file><type>i</type><name>" + path.toUtf8() + "</name></file>";
    return r;
}

SanitizerOptions optionsFor(const QString& cache, qreal ratio = 1)
{
    SanitizerOptions options;
    options.cacheDirectory = cache;
    options.viewWidth = 360;
    options.devicePixelRatio = ratio;
    return options;
}

} // namespace

class TestViewImages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void decodedAtShownSize_data();
    void decodedAtShownSize();
    void undecodableHugeImageIsALink();
    void pageBudget();

private:
    QTemporaryDir m_dir;
    QString m_cache;
};

void TestViewImages::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_cache = m_dir.filePath(QStringLiteral("cache"));
    QVERIFY(QDir().mkpath(m_cache));
}

void TestViewImages::decodedAtShownSize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("shown");
    // The hostile one: a few kilobytes of file for 24 million pixels.
    QTest::newRow("one-bit png 4898")
        << "mono.png" << oneBit(4898) << QByteArray("png") << 1.0 << QSize(340, 340);
    QTest::newRow("one-bit png 4898, ratio 2")
        << "mono2.png" << oneBit(4898) << QByteArray("png") << 2.0 << QSize(340, 340);
    QTest::newRow("jpeg 2000x1000")
        << "wide.jpg" << photo(2000, 1000) << QByteArray("jpeg") << 1.0 << QSize(340, 170);
    QTest::newRow("small png kept")
        << "small.png" << photo(200, 100) << QByteArray("png") << 1.0 << QSize(200, 100);
    QTest::newRow("small png, ratio 2, not enlarged")
        << "small2.png" << photo(200, 100) << QByteArray("png") << 2.0 << QSize(200, 100);
}

void TestViewImages::decodedAtShownSize()
{
    QFETCH(QString, name);
    QFETCH(QImage, image);
    QFETCH(QByteArray, format);
    QFETCH(qreal, ratio);
    QFETCH(QSize, shown);
    const QString path = writeImage(m_cache, name, image, format.constData());
    QVERIFY(!path.isEmpty());
    const SanitizerOptions options = optionsFor(m_cache, ratio);

    // The renderer writes the shown size into the page, so layout never needs the pixels.
    const QString html = MessageSanitizer::toSafeHtml(imageMessage(1, path).content, options);
    QVERIFY2(
        html.contains(
            QStringLiteral("width=\"%1\" height=\"%2\"").arg(shown.width()).arg(shown.height())),
        qPrintable(html));

    const QImage decoded = ViewImages::decodeShown(path, options);
    QVERIFY(!decoded.isNull());
    const QSize expected = shown.width() * ratio >= image.width() ? image.size() : shown * ratio;
    QCOMPARE(decoded.size(), expected);
    // Drawn into the shown rectangle at the screen's density.
    QCOMPARE(qRound(decoded.width() / decoded.devicePixelRatio()), shown.width());
    // What decoding takes before scaling: the one-bit image stays one bit per pixel.
    QVERIFY(ViewImages::decodeBytes(path, expected) <= 4 * 1024 * 1024);
}

void TestViewImages::undecodableHugeImageIsALink()
{
    // Within the header limits, but 32-bit pixels all the way: decoding it would take 96 MB.
    QImage image(4898, 4898, QImage::Format_ARGB32);
    image.fill(qRgba(10, 20, 30, 128));
    const QString path = writeImage(m_cache, QStringLiteral("argb.png"), image, "png");
    QVERIFY(!path.isEmpty());
    const SanitizerOptions options = optionsFor(m_cache);
    QVERIFY(ViewImages::decodeShown(path, options).isNull());
    const QString html = MessageSanitizer::toSafeHtml(imageMessage(1, path).content, options);
    QVERIFY2(!html.contains(QLatin1String("<img")), qPrintable(html));
    QVERIFY(html.contains(QLatin1String("View the image")));
}

void TestViewImages::pageBudget()
{
    const QString path = writeImage(m_cache, QStringLiteral("budget.png"), oneBit(4898), "png");
    QVERIFY(!path.isEmpty());
    QList<MessageRecord> records;
    for (int i = 1; i <= 50; ++i)
        records << imageMessage(i, path);

    RenderOptions options;
    options.ownID = Own;
    options.sanitizer = optionsFor(m_cache, 2);
    // Room for ten images of 340 x 340 at ratio 2.
    options.imagePixelsPerPage = 10 * 680 * 680;
    ConversationPager pager(options, 50);
    pager.setRecords(records);
    const QString html = pager.renderRange(0, records.size());
    QCOMPARE(html.count(QLatin1String("<img")), 10);
    QCOMPARE(html.count(QLatin1String("Show image")), 40);

    // The next page has a budget of its own.
    const QString again = pager.renderRange(0, 5);
    QCOMPARE(again.count(QLatin1String("<img")), 5);
}

QTEST_GUILESS_MAIN(TestViewImages)
#include "tst_viewimages.moc"
