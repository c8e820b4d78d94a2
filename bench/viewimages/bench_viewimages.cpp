// A page of images in a conversation view: memory and time of showing 50 images from a
// peer, normal ones against hostile ones that claim a huge size (a one-bit PNG of 4898 x
// 4898 pixels, 3 KB of file), all shown 340 pixels wide. Each case runs in a child
// process of its own (this program started again), so its peak memory is its own:
//
//   normal    50 photos of 340 x 340 pixels, decoded at their shown size
//   hostile   50 hostile images, decoded at their shown size
//   old way   the hostile images decoded whole, as the view used to (once, for reference)
//
// Goal: the hostile page takes at most 1.5x the memory of the normal one (what the page
// adds to the process, measured against the process before it showed anything).
//
//   bench_viewimages [--smoke]     (--smoke: 5 images, no goal checked)

#include "bench/common/benchutil.h"
#include "ui/chatlogic/conversationpager.h"
#include "ui/chatlogic/viewimages.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>

#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr double MemoryGoal = 1.5;
const QString OwnID = QStringLiteral("10001");

long peakKiB()
{
    struct rusage usage { };
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A view that loads images as the conversation view does (or whole, the old way).
class View : public QTextBrowser {
public:
    View(const SanitizerOptions& options, bool whole)
        : m_options(options)
        , m_whole(whole)
    {
    }
    QVariant loadResource(int type, const QUrl& name) override
    {
        if (type != QTextDocument::ImageResource || !name.isLocalFile())
            return QVariant();
        if (m_whole)
            return QTextBrowser::loadResource(type, name);
        const QImage image = ViewImages::decodeShown(name.toLocalFile(), m_options);
        return image.isNull() ? QVariant() : QVariant(image);
    }

private:
    SanitizerOptions m_options;
    bool m_whole;
};

RenderOptions renderOptions(const QString& cache)
{
    RenderOptions options;
    options.ownID = OwnID;
    options.sanitizer.cacheDirectory = cache;
    options.sanitizer.viewWidth = 360;
    return options;
}

bool makeImages(const QString& cache, int count)
{
    QImage photo(340, 340, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, qRgb(x * 7 % 256, y * 3 % 256, (x ^ y) % 256));
    QImage hostile(4898, 4898, QImage::Format_Mono);
    hostile.fill(0);
    for (int i = 0; i < count; ++i) {
        // Distinct files: the view keeps one decoded image per address.
        if (!QImageWriter(cache + QStringLiteral("/normal%1.jpg").arg(i), "jpeg").write(photo)
            || !QImageWriter(cache + QStringLiteral("/hostile%1.png").arg(i), "png").write(hostile))
            return false;
    }
    return true;
}

int runChild(const QString& directory, const QString& kind, int count)
{
    const QString cache = directory + QStringLiteral("/cache");
    const RenderOptions options = renderOptions(cache);
    View view(options.sanitizer, kind == QLatin1String("old"));
    view.resize(400, 700);
    view.show();
    QCoreApplication::processEvents();
    const long before = peakKiB();

    QList<MessageRecord> records;
    for (int i = 0; i < count; ++i) {
        MessageRecord r;
        r.ID = i + 1;
        r.sender = QStringLiteral("10002");
        r.time = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC).addSecs(i);
        const QString file = kind == QLatin1String("normal") ? QStringLiteral("/normal%1.jpg")
                                                             : QStringLiteral("/hostile%1.png");
        r.content =
            "<file><type>i</type><name>" + (cache + file.arg(i)).toUtf8() + "</name></file>";
        records << r;
    }
    ConversationPager pager(options, count);
    pager.setRecords(records);
    const double time = BenchUtil::seconds([&] {
        pager.showLatest(view.document());
        view.document()->size();
        // Draw every image once: that is when the view asks for them.
        for (int y = 0; y < view.document()->size().height(); y += 300) {
            view.verticalScrollBar()->setValue(y);
            view.viewport()->repaint();
        }
    });
    std::printf(
        "%.4f %ld %d\n", time, peakKiB() - before, view.toHtml().count(QLatin1String("<img")));
    return 0;
}

struct Result {
    double seconds = 0;
    long kib = 0;
    int shown = 0;
    bool ok = false;
};

Result runCase(const QString& directory, const QString& kind, int count)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--child"), directory, kind, QString::number(count) });
    Result result;
    if (!child.waitForFinished(300000) || child.exitCode() != 0)
        return result;
    const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 3)
        return result;
    result.seconds = parts.at(0).toDouble();
    result.kib = parts.at(1).toLong();
    result.shown = parts.at(2).toInt();
    result.ok = true;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("--child"))
        return runChild(args.at(2), args.at(3), args.at(4).toInt());
    const bool smoke = args.contains(QStringLiteral("--smoke"));
    const int count = smoke ? 5 : 50;

    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench-viewimages-XXXXXX"));
    if (!dir.isValid() || !QDir().mkpath(dir.filePath(QStringLiteral("cache")))
        || !makeImages(dir.filePath(QStringLiteral("cache")), count)) {
        std::fprintf(stderr, "cannot write the images\n");
        return 2;
    }
    std::printf("bench_viewimages: %d images per page, shown 340 px wide, %d cores\n", count,
        QThread::idealThreadCount());
    const Result normal = runCase(dir.path(), QStringLiteral("normal"), count);
    const Result hostile = runCase(dir.path(), QStringLiteral("hostile"), count);
    const Result old = runCase(dir.path(), QStringLiteral("old"), count);
    if (!normal.ok || !hostile.ok || !old.ok) {
        std::fprintf(stderr, "a case failed\n");
        return 2;
    }
    const auto row = [](const char* name, const Result& r) {
        std::printf("  %-8s %8.1f ms %9.1f MiB added  %d shown inline\n", name, r.seconds * 1e3,
            r.kib / 1024.0, r.shown);
    };
    row("normal", normal);
    row("hostile", hostile);
    row("old way", old);
    const double ratio = double(hostile.kib) / qMax(1L, normal.kib);
    std::printf("  memory hostile / normal: %.2fx (goal <= %.1fx); old way / normal: %.2fx\n",
        ratio, MemoryGoal, double(old.kib) / qMax(1L, normal.kib));
    std::printf("  time hostile / normal: %.2fx\n", hostile.seconds / qMax(1e-9, normal.seconds));
    if (smoke)
        return 0;
    return ratio <= MemoryGoal ? 0 : 1;
}
