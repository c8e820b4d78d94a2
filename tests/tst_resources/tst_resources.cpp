// The compiled-in bundles: every icon the windows open by path decodes at 1x and 2x, the
// attribution text is there, and the emoji list comes back byte for byte although it is
// stored compressed.
#include "parloxresources.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QResource>
#include <QtTest>

class TestResources : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void icon_data();
    void icon();
    void everyIconHasDouble();
    void attribution();
    void emojiListExact();
    void initTwiceCleanupOnce();
};

void TestResources::initTestCase()
{
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    parloxInitResources();
}

void TestResources::icon_data()
{
    QTest::addColumn<QString>("name");
    const char* names[] = { "online", "offline", "busy", "invisible", "color", "notification",
        "advanced", "information", "remove", "face", "add", "save", "edit", "conversation",
        "format-justify-left", "format-justify-center", "format-justify-right", "Parlox",
        "insert-image", "insert-file", "exit" };
    for (const char* n : names)
        QTest::newRow(n) << QString::fromLatin1(n);
}

void TestResources::icon()
{
    QFETCH(QString, name);
    const QString path = QStringLiteral(":/Icons/") + name + QStringLiteral(".png");
    const QImage one(path);
    // QImage::size() counts real pixels, so a 16x16 icon needs a 32x32 file here.
    const QImage two(QStringLiteral(":/Icons/") + name + QStringLiteral("@2x.png"));
    QVERIFY2(!one.isNull(), qPrintable(path));
    QVERIFY2(!two.isNull(), qPrintable(path));
    // A 2x variant that is not exactly twice the size is scaled and comes out blurry.
    QCOMPARE(two.size(), one.size() * 2);
    QVERIFY(one.hasAlphaChannel());
}

// Whatever is added to the bundle: each picture comes with its double for scaled screens,
// and nothing but pictures in pairs is there.
void TestResources::everyIconHasDouble()
{
    QStringList all;
    QDirIterator it(QStringLiteral(":/Icons"));
    while (it.hasNext())
        all << it.next();
    QVERIFY(!all.isEmpty());
    for (const QString& path : qAsConst(all)) {
        QVERIFY2(path.endsWith(QLatin1String(".png")), qPrintable(path));
        const bool isDouble = path.endsWith(QLatin1String("@2x.png"));
        const QString normal =
            isDouble ? path.left(path.size() - 7) + QStringLiteral(".png") : path;
        const QString twice = normal.left(normal.size() - 4) + QStringLiteral("@2x.png");
        QVERIFY2(all.contains(normal) && all.contains(twice), qPrintable(path));
        if (!isDouble)
            QCOMPARE(QImage(twice).size(), QImage(normal).size() * 2);
    }
}

void TestResources::attribution()
{
    QFile f(QStringLiteral(":/Legal/icons.txt"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.contains("adwaita-icon-theme"));
    QVERIFY(text.contains("CC-BY-SA-3.0 or LGPL-3"));
    QVERIFY(text.contains("user-available.png"));
}

void TestResources::emojiListExact()
{
    const QString path = QStringLiteral(":/Emoticon/Unicode/5.0/emoji-test.txt");
    // QResource describes the data as stored, whereas QFile further down delivers it unpacked; the
    // test needs both views.
    QResource res(path);
    QVERIFY(res.isValid());
    QCOMPARE(res.compressionAlgorithm(), QResource::ZlibCompression);
    // Integer division: a 900-byte text would have to be stored in fewer than 300 bytes.
    QVERIFY(res.size() < res.uncompressedSize() / 3);

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    QCOMPARE(bytes.size(), res.uncompressedSize());
    // The digest pins the content, so replacing the list means updating this value too.
    QCOMPARE(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(),
        QByteArray("b56016445c6fadf3103e6b1e32ed470ee1c4baa087851bd8083ef6707be17db7"));
    QVERIFY(bytes.startsWith("# emoji-test.txt"));
}

void TestResources::initTwiceCleanupOnce()
{
    // Second registration, after the one in initTestCase; the single cleanup below must still
    // remove everything.
    parloxInitResources();
    QVERIFY(QFile::exists(QStringLiteral(":/Icons/online.png")));
    parloxCleanupResources();
    QVERIFY(!QFile::exists(QStringLiteral(":/Icons/online.png")));
    QVERIFY(!QFile::exists(QStringLiteral(":/Emoticon/Unicode/5.0/emoji-test.txt")));
    parloxInitResources();
    QVERIFY(QFile::exists(QStringLiteral(":/Icons/online.png")));
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
