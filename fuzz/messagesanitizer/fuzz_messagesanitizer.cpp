// Feeds arbitrary message contents through the rendering of a history record and checks what
// comes out: only the elements the renderer writes itself, every src naming a regular file of
// the cache, every href a web or mail address or a trusted file, and a text document reading
// the result asks for no resource other than such files.
//
// Input: one flag byte (bit 0: the user's own message, bit 1: own references trusted, bit 2:
// a narrow view), then the content. "@C" in the content stands for the path of a small
// attachment cache made at start (an image, a file, an SVG drawing naming /dev/zero, a link
// to /dev/zero, a FIFO, a link out of the cache), so that seeds and mutations reach real files.

#include "ui/chatlogic/messagerenderer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QTextDocument>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString g_root;
QString g_cache;
QString g_cacheUrl; // "file:///.../cache/"

void fail(const char* what, const QString& html)
{
    std::fprintf(stderr, "%s\n%s\n", what, qPrintable(html.left(4000)));
    std::abort();
}

class RecordingDocument : public QTextDocument {
public:
    QList<QUrl> requested;

protected:
    QVariant loadResource(int type, const QUrl& name) override
    {
        requested.append(name);
        // Never read anything here: the check below decides whether it was allowed.
        Q_UNUSED(type);
        return QVariant();
    }
};

bool isCacheFile(const QString& url)
{
    if (!url.startsWith(g_cacheUrl))
        return false;
    const QString path = QUrl(url).toLocalFile();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() && canonical.startsWith(g_cache + QLatin1Char('/'))
        && QFileInfo(canonical).isFile();
}

// The value of the attribute starting at pos (after `name="`).
QString attributeValue(const QString& html, int pos)
{
    const int end = html.indexOf(QLatin1Char('"'), pos);
    return end < 0 ? QString() : html.mid(pos, end - pos);
}

void checkHtml(const QString& html, bool ownTrusted)
{
    static const QStringList allowed = {
        QStringLiteral("div"),
        QStringLiteral("font"),
        QStringLiteral("b"),
        QStringLiteral("i"),
        QStringLiteral("u"),
        QStringLiteral("del"),
        QStringLiteral("s"),
        QStringLiteral("span"),
        QStringLiteral("p"),
        QStringLiteral("br"),
        QStringLiteral("img"),
        QStringLiteral("a"),
        QStringLiteral("table"),
        QStringLiteral("tr"),
        QStringLiteral("td"),
    };
    for (int pos = html.indexOf(QLatin1Char('<')); pos >= 0;
         pos = html.indexOf(QLatin1Char('<'), pos + 1)) {
        int i = pos + 1;
        if (i < html.size() && html.at(i) == QLatin1Char('/'))
            ++i;
        int end = i;
        while (end < html.size() && html.at(end).isLetter())
            ++end;
        if (!allowed.contains(html.mid(i, end - i)))
            fail("an element the renderer does not write", html);
    }
    for (int pos = html.indexOf(QLatin1String(" src=\"")); pos >= 0;
         pos = html.indexOf(QLatin1String(" src=\""), pos + 1)) {
        const QString url = attributeValue(html, pos + 6);
        if (!isCacheFile(url) && !(ownTrusted && url.startsWith(QLatin1String("file:///"))))
            fail("an image source that is not a regular file of the cache", html);
        QImageReader reader(QUrl(url).toLocalFile());
        reader.setDecideFormatFromContent(true);
        const QByteArray format = reader.format();
        if (format != "png" && format != "jpeg" && format != "gif" && format != "bmp")
            fail("an image source that is not a plain bitmap", html);
    }
    for (int pos = html.indexOf(QLatin1String(" href=\"")); pos >= 0;
         pos = html.indexOf(QLatin1String(" href=\""), pos + 1)) {
        const QString url = attributeValue(html, pos + 7);
        const bool web = url.startsWith(QLatin1String("http://"))
            || url.startsWith(QLatin1String("https://")) || url.startsWith(QLatin1String("mailto:"))
            || url.startsWith(QLatin1String("parlox-resend:"))
            || url.startsWith(QLatin1String("parlox-more:"));
        if (!web && !isCacheFile(url) && !(ownTrusted && url.startsWith(QLatin1String("file:///"))))
            fail("a link that is neither an address nor a trusted file", html);
    }
}

void makeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::abort();
}

void removeFixture()
{
    const QString a1 = g_cache + QLatin1String("/a1");
    for (const char* name : { "img", "big", "report.pdf", "drawing", "zero", "fifo", "escape" })
        ::unlink(QFile::encodeName(a1 + QLatin1Char('/') + QLatin1String(name)).constData());
    ::rmdir(QFile::encodeName(a1).constData());
    ::rmdir(QFile::encodeName(g_cache).constData());
    ::unlink(QFile::encodeName(g_root + QLatin1String("/secret.txt")).constData());
    ::rmdir(QFile::encodeName(g_root).constData());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: the platform plugin's objects stay reachable instead of being torn down
    // after the leak check has started.
    static QGuiApplication* app = new QGuiApplication(*argc, *argv);
    Q_UNUSED(app);
    QByteArray root = "/tmp/parlox-fuzz-sanitizer-XXXXXX";
    if (!::mkdtemp(root.data()))
        std::abort();
    g_root = QFile::decodeName(root);
    g_cache = g_root + QLatin1String("/cache");
    g_cacheUrl = QString::fromLatin1(QUrl::fromLocalFile(g_cache).toEncoded()) + QLatin1Char('/');
    QDir().mkpath(g_cache + QLatin1String("/a1"));
    QImage image(16, 12, QImage::Format_RGB32);
    image.fill(Qt::blue);
    image.save(g_cache + QLatin1String("/a1/img"), "PNG");
    QImage big(3000, 3000, QImage::Format_Mono);
    big.fill(0);
    big.save(g_cache + QLatin1String("/a1/big"), "PNG");
    makeFile(g_cache + QLatin1String("/a1/report.pdf"), "%PDF");
    makeFile(g_cache + QLatin1String("/a1/drawing"),
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"9\" "
        "height=\"9\"><image xlink:href=\"/dev/zero\" width=\"9\" height=\"9\"/></svg>");
    makeFile(g_root + QLatin1String("/secret.txt"), "secret");
    QFile::link(QStringLiteral("/dev/zero"), g_cache + QLatin1String("/a1/zero"));
    QFile::link(g_root + QLatin1String("/secret.txt"), g_cache + QLatin1String("/a1/escape"));
    ::mkfifo(QFile::encodeName(g_cache + QLatin1String("/a1/fifo")).constData(), 0600);
    std::atexit(removeFixture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    const uint8_t flags = data[0];
    QByteArray content(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    content.replace("@C", g_cache.toUtf8());

    RenderOptions options;
    options.ownID = QStringLiteral("10001");
    options.sanitizer.cacheDirectory = g_cache;
    options.sanitizer.trustOwnReferences = flags & 2;
    options.sanitizer.viewWidth = flags & 4 ? 100 : 0;
    options.sanitizer.maxImageSide = 2048; // "big" is above it: shown as a link
    MessageRecord record;
    record.ID = 3;
    record.sender = flags & 1 ? QStringLiteral("10001") : QStringLiteral("10002");
    record.type = (flags >> 3) & 3;
    record.time = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
    record.content = content;
    const bool ownTrusted = (flags & 1) && (flags & 2);

    const QString html = MessageRenderer::renderMessage(record, options);
    checkHtml(html, ownTrusted);
    // The resend link is the view's own: once for a failed own message, never from content.
    const bool failedOwn = (flags & 1) && record.type == int(SendState::Failed);
    if (html.count(QLatin1String("href=\"") + resendLinkScheme() + QLatin1Char(':'))
        != (failedOwn ? 1 : 0))
        fail("a resend link the renderer did not make", html);

    RecordingDocument document;
    document.setHtml(MessageRenderer::documentHead() + html + MessageRenderer::documentTail());
    document.size();
    for (const QUrl& url : document.requested) {
        const QString text = QString::fromLatin1(url.toEncoded());
        if (!isCacheFile(text)
            && !(ownTrusted && url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile()))
            fail("the document asked for a resource that is not a trusted regular file", html);
    }
    return 0;
}
