// What a drop or paste into the composer means: local files to send (pictures told apart by
// their content, every file checked before any goes), addresses and text to type in,
// pixels to send, and HTML read as text without loading anything it names.
#include "ui/chatlogic/composerinput.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The table in decide_data() feeds decide(), which turns each row into mime data and compares the
// whole decision. The other cases cover what a table cannot show: that reading HTML opens nothing,
// and that pasted pixels reach the disk unchanged. They share one temporary directory, filled once
// by initTestCase(), so a case must not change the files that later ones rely on.
class TestComposerInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void decide_data();
    void decide();
    void htmlLoadsNothing();
    void pastedImageSaved();

private:
    // Only joins the names; nothing is created, so it also serves for files that must be missing.
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

namespace {

// Encodes in memory, without a file. The sizes tell the sources apart: 4x3 in the fixture's files,
// 6x2 for encoded bytes in the clipboard.
QByteArray pngBytes(const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(QColor(0x30, 0x70, 0xc0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // write() returns the number of bytes taken, or -1 on an error, so a short write counts as a
    // failure too.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

void TestComposerInput::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(path(QStringLiteral("picture.png")), pngBytes(QSize(4, 3))));
    // The content decides, not the name.
    QVERIFY(writeFile(path(QStringLiteral("picture.txt")), pngBytes(QSize(4, 3))));
    // The opposite case: a picture's name over plain text, which must go as an ordinary file.
    QVERIFY(writeFile(path(QStringLiteral("notes.png")), "not a picture at all\n"));
    QVERIFY(writeFile(path(QStringLiteral("report.pdf")), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"));
    QVERIFY(writeFile(path(QStringLiteral("drawing.svg")),
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>"));
    // One byte over the limit of 2000 that decide() passes, so this file is refused for its size
    // while the other files stay well below it.
    QVERIFY(writeFile(path(QStringLiteral("big.bin")), QByteArray(2001, 'x')));
    // A path that exists but has no bytes to send; the table expects it to be refused as not
    // readable, just like a missing file.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
}

// Rows name files of the fixture as "@name"; expected files as "@name:i" (a picture) or
// "@name:f". Lists are separated by "|".
void TestComposerInput::decide_data()
{
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QSize>("imageData"); // set as the clipboard's decoded image
    QTest::addColumn<QByteArray>("pngType"); // bytes under image/png
    // Action and reason travel as int, because a column's type has to be known to Qt's meta-type
    // system; decide() casts its side in the same way.
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("subject");

    using A = ComposerInput::Action;
    using R = ComposerInput::Reason;
    // A nullptr means that the format is not offered at all, and {} for the size gives QSize's
    // default of -1x-1, which is invalid and so means no decoded image. The fields are filled by
    // position, so a new one must be added to every row in the same place.
    const struct {
        const char* name;
        const char* urls;
        const char* text;
        const char* html;
        QSize imageData;
        bool pngType;
        A action;
        const char* pasted;
        const char* files;
        R reason;
        const char* subject;
    } rows[] = {
        { "local picture", "@picture.png", nullptr, nullptr, {}, false, A::SendFiles, nullptr,
            "@picture.png:i", R::None, nullptr },
        { "picture under a text name", "@picture.txt", nullptr, nullptr, {}, false, A::SendFiles,
            nullptr, "@picture.txt:i", R::None, nullptr },
        { "text under a picture name", "@notes.png", nullptr, nullptr, {}, false, A::SendFiles,
            nullptr, "@notes.png:f", R::None, nullptr },
        { "drawing goes as a file", "@drawing.svg", nullptr, nullptr, {}, false, A::SendFiles,
            nullptr, "@drawing.svg:f", R::None, nullptr },
        { "non-picture file", "@report.pdf", nullptr, nullptr, {}, false, A::SendFiles, nullptr,
            "@report.pdf:f", R::None, nullptr },
        // A file manager offers the paths as text too: the files still win.
        { "several files, in order", "@report.pdf|@picture.png|@notes.png",
            "report.pdf picture.png notes.png", nullptr, {}, false, A::SendFiles, nullptr,
            "@report.pdf:f|@picture.png:i|@notes.png:f", R::None, nullptr },
        { "oversized file", "@big.bin", nullptr, nullptr, {}, false, A::Refuse, nullptr, nullptr,
            R::TooLarge, "@big.bin" },
        { "one oversized among several sends none", "@picture.png|@big.bin", nullptr, nullptr, {},
            false, A::Refuse, nullptr, nullptr, R::TooLarge, "@big.bin" },
        { "folder", "@folder", nullptr, nullptr, {}, false, A::Refuse, nullptr, nullptr,
            R::NotReadable, "@folder" },
        { "missing file", "@gone.png", nullptr, nullptr, {}, false, A::Refuse, nullptr, nullptr,
            R::NotReadable, "@gone.png" },
        { "local and remote together", "@picture.png|https://example.org/cat.png", nullptr, nullptr,
            {}, false, A::Refuse, nullptr, nullptr, R::NotLocal, "https://example.org/cat.png" },
        // A link dragged from a browser is written, never fetched.
        { "remote address alone", "https://example.org/cat.png", nullptr, nullptr, {}, false,
            A::PasteText, "https://example.org/cat.png", nullptr, R::None, nullptr },
        { "remote address with its title", "https://example.org/", "Example page", nullptr, {},
            false, A::PasteText, "Example page", nullptr, R::None, nullptr },
        { "picture dragged from a web page", "https://example.org/cat.png",
            "https://example.org/cat.png", nullptr, QSize(5, 7), false, A::SendImage, nullptr,
            nullptr, R::None, nullptr },
        { "plain text", nullptr, "hello\nthere", nullptr, {}, false, A::PasteText, "hello\nthere",
            nullptr, R::None, nullptr },
        { "image in the clipboard", nullptr, nullptr, nullptr, QSize(5, 7), false, A::SendImage,
            nullptr, nullptr, R::None, nullptr },
        { "encoded picture only", nullptr, nullptr, nullptr, {}, true, A::SendImage, nullptr,
            nullptr, R::None, nullptr },
        // A browser's "copy image": the picture, and HTML naming where it came from.
        { "copied picture with its HTML", nullptr, nullptr,
            "<img src=\"https://example.org/cat.png\">", QSize(5, 7), false, A::SendImage, nullptr,
            nullptr, R::None, nullptr },
        // A spreadsheet offers its cells as text and as a picture: the text is what was copied.
        { "text beats a picture of it", nullptr, "1\t2", nullptr, QSize(5, 7), false, A::PasteText,
            "1\t2", nullptr, R::None, nullptr },
        { "HTML with a remote image", nullptr, nullptr,
            "<p>Look <img src=\"https://example.org/cat.png\"> here</p>", {}, false, A::PasteText,
            "Look  here", nullptr, R::None, nullptr },
        { "HTML beside its plain text", nullptr, "plain", "<b>rich</b>", {}, false, A::PasteText,
            "plain", nullptr, R::None, nullptr },
        { "HTML with no text", nullptr, nullptr, "<img src=\"https://example.org/x\">", {}, false,
            A::Nothing, nullptr, nullptr, R::None, nullptr },
        { "nothing", nullptr, nullptr, nullptr, {}, false, A::Nothing, nullptr, nullptr, R::None,
            nullptr },
    };
    // Keeps nullptr as a null string, not merely an empty one: decide() asks isNull() to see
    // whether the row offers that format.
    const auto text = [](const char* s) { return s ? QString::fromUtf8(s) : QString(); };
    // Splitting an empty string would give a list with one empty entry, so nullptr is turned into
    // an empty list here. "@a|@b" gives two entries.
    const auto list = [](const char* s) {
        return s ? QString::fromUtf8(s).split(QLatin1Char('|')) : QStringList();
    };
    for (const auto& row : rows)
        QTest::newRow(row.name) << list(row.urls) << text(row.text) << text(row.html)
                                << row.imageData
                                << (row.pngType ? pngBytes(QSize(6, 2)) : QByteArray())
                                << int(row.action) << text(row.pasted) << list(row.files)
                                << int(row.reason) << text(row.subject);
}

void TestComposerInput::decide()
{
    QFETCH(QStringList, urls);
    QFETCH(QString, text);
    QFETCH(QString, html);
    QFETCH(QSize, imageData);
    QFETCH(QByteArray, pngType);
    QFETCH(int, action);
    QFETCH(QString, pasted);
    QFETCH(QStringList, files);
    QFETCH(int, reason);
    QFETCH(QString, subject);

    // "@big.bin" becomes that file's path in the fixture directory; a web address or a null string
    // passes through unchanged, so the expected subject can be either.
    const auto resolve = [this](const QString& name) {
        return name.startsWith(QLatin1Char('@')) ? path(name.mid(1)) : name;
    };
    QMimeData mime;
    QList<QUrl> list;
    for (const QString& url : urls)
        list << (url.startsWith(QLatin1Char('@')) ? QUrl::fromLocalFile(resolve(url)) : QUrl(url));
    // Each format is set only if the row has it, since a format that is present but empty would
    // still show up in formats().
    if (!list.isEmpty())
        mime.setUrls(list);
    // setUrls also offers the addresses as text; a row's own text replaces it.
    if (!text.isNull() || !list.isEmpty())
        mime.setText(text);
    if (!html.isNull())
        mime.setHtml(html);
    // The decoded image stands for what a program offers as pixels. The bytes under image/png
    // below are set on their own, so that one row can test an encoded picture with no decoded one
    // beside it.
    if (imageData.isValid()) {
        QImage image(imageData, QImage::Format_RGB32);
        image.fill(Qt::red);
        mime.setImageData(image);
    }
    if (!pngType.isEmpty())
        mime.setData(QStringLiteral("image/png"), pngType);

    const bool anything = action != int(ComposerInput::Action::Nothing);
    // Accepting is wider than deciding: HTML with no text ends in Nothing, yet it must be accepted
    // because a format is offered. Only the row with no formats at all expects false.
    QCOMPARE(composerAccepts(&mime), anything || !mime.formats().isEmpty());

    const ComposerInput input = decideComposerInput(&mime, 2000);
    QCOMPARE(int(input.action), action);
    QCOMPARE(input.text, pasted);
    // Each file is flattened to its path plus ":i" or ":f", so a single comparison covers the
    // paths, the picture flag and the order.
    QStringList got;
    for (const ComposerInput::File& file : input.files)
        got << file.path + (file.image ? QStringLiteral(":i") : QStringLiteral(":f"));
    QStringList want;
    for (const QString& file : files)
        want << resolve(file);
    QCOMPARE(got, want);
    QCOMPARE(int(input.reason), reason);
    QCOMPARE(input.subject, resolve(subject));
    // The real size is reported along with the refusal: 2001 bytes for big.bin, the only oversized
    // file.
    if (input.reason == ComposerInput::Reason::TooLarge)
        QCOMPARE(input.size, qint64(2001));
    // The size shows which source was used: 5x7 comes from the decoded image, 6x2 from the encoded
    // bytes. Any other action must leave the image null.
    if (input.action == ComposerInput::Action::SendImage)
        QCOMPARE(input.image.size(), imageData.isValid() ? imageData : QSize(6, 2));
    else
        QVERIFY(input.image.isNull());
}

// HTML names pictures and backgrounds by address; reading it as text must open none of them,
// neither a server's nor a local file's (a device or a pipe would block or never end).
void TestComposerInput::htmlLoadsNothing()
{
    // Nothing here accepts connections, so an attempt to fetch the picture would stay in the queue
    // and be seen at the end.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString remote = QStringLiteral("http://127.0.0.1:%1/cat.png").arg(server.serverPort());
    const QByteArray pipe = QFile::encodeName(path(QStringLiteral("pipe")));
    QVERIFY(mkfifo(pipe.constData(), 0600) == 0);
    const QString local = QUrl::fromLocalFile(QFile::decodeName(pipe)).toString();

    QMimeData mime;
    // %1 is the server's address and %2 the pipe's. Both appear as an attribute background and as
    // an image, and the pipe in a style as well, so each way of naming a resource is tried.
    mime.setHtml(QStringLiteral("<body background=\"%2\"><table background=\"%1\"><tr>"
                                "<td style=\"background-image:url(%2)\">Look</td></tr></table>"
                                "<img src=\"%1\"><img src=\"%2\" width=\"4\"> here</body>")
                     .arg(remote, local));
    // In a thread of its own: a reader that opens the pipe waits there for a writer.
    std::atomic<bool> done { false };
    // Written by the reader thread and read here only after join(), so it needs no lock; the
    // atomic flag just ends the loop early.
    ComposerInput input;
    std::thread reader([&] {
        input = decideComposerInput(&mime);
        done = true;
    });
    bool opened = false;
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 5000) {
        // Opening for writing without waiting succeeds only while someone reads.
        const int fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK);
        // Opening the writing end also frees a reader stuck in its own open, and closing it gives
        // that reader an end of file. So even a failing run gets past join() and can report what
        // happened.
        if (fd >= 0) {
            opened = true;
            ::close(fd);
        }
        QThread::msleep(5);
    }
    reader.join();
    QVERIFY2(!opened, "the pipe named in the HTML was opened");
    // The server notices a new connection only when events are processed, and the loop above
    // processed none. Without this call the next check would pass whatever had happened.
    QCoreApplication::processEvents();
    QVERIFY(!server.hasPendingConnections());
    QCOMPARE(int(input.action), int(ComposerInput::Action::PasteText));
    // The two words stand on either side of the images, one inside the table and one after it, so
    // both parts of the text must survive. The exact spacing is left open.
    QVERIFY2(input.text.contains(QLatin1String("Look")), qPrintable(input.text));
    QVERIFY2(input.text.contains(QLatin1String("here")), qPrintable(input.text));
}

void TestComposerInput::pastedImageSaved()
{
    QImage image(9, 4, QImage::Format_ARGB32);
    // Half transparent, so the comparison below also fails if the alpha channel is lost on the way
    // to the disk.
    image.fill(QColor(10, 200, 30, 128));
    // Neither "user" nor "pasted" exists yet; saving has to create both.
    const QString target = path(QStringLiteral("user/pasted"));
    const QString first = savePastedImage(image, target);
    const QString second = savePastedImage(image, target);
    QVERIFY(!first.isEmpty());
    // Two pastes within one second keep both pictures.
    QVERIFY(first != second);
    QVERIFY(first.startsWith(target + QLatin1Char('/')));
    QCOMPARE(QImageReader(first).format(), QByteArray("png"));
    // Images compare equal only in the same format, and the PNG reader chooses its own, hence the
    // conversion back to ARGB32 before the pixels are compared.
    QCOMPARE(QImage(second).convertToFormat(QImage::Format_ARGB32), image);
    QVERIFY(isShownImage(first));
    // Failure is told by an empty path: here there are no pixels to save, and in the next line the
    // directory cannot be made because report.pdf is a regular file.
    QCOMPARE(savePastedImage(QImage(), target), QString());
    QCOMPARE(savePastedImage(image, path(QStringLiteral("report.pdf/inside"))), QString());
}

QTEST_MAIN(TestComposerInput)
#include "tst_composerinput.moc"
