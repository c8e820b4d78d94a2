// Opening a conversation with a long history, and appending one received message to it,
// against the same with a short history, measured in the same run. Each case runs in a child
// process of its own (this program started again), so its peak memory is its own:
//
//   load    reading "session.dat" (done once at log-in, for every conversation)
//   open    what the main window does when a conversation is opened: the records taken from
//           the store, the latest page rendered into a QTextBrowser, laid out and scrolled to
//           the bottom (the first time in the process, and again in a fresh view when fonts
//           and caches are warm)
//   append  one received record stored and appended to the open view, laid out, scrolled
//   peak    the child's maximum resident set size with the conversation open
//
// Goals: open and append of the long conversation at most 2x the short one; peak memory at
// most 1.5x that of the short one plus the size of the long one's file. For reference the
// old way (the whole history rendered as one document) is timed once for both.
//
//   bench_conversationview [--smoke] [long records, default 10000] [short records, default 100]
// (a smoke run: 300 against 30, one round)
//
// Files live in a temporary folder under the current directory; run it from a scratch folder.

#include "bench/common/benchutil.h"
#include "storage/usersession.h"
#include "ui/chatlogic/conversationpager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

const QString OwnID = QStringLiteral("10001");
const QString PeerID = QStringLiteral("10002");
constexpr int AppendsPerChild = 9;
constexpr double TimeGoal = 2.0;
constexpr double MemoryGoal = 1.5;

using BenchUtil::seconds;

long peakKiB()
{
    struct rusage usage { };
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A history as people write it: mostly short formatted texts of varied length, now and then
// an image or a file from the cache.
MessageRecord makeRecord(int i, const QString& cache)
{
    MessageRecord r;
    r.sender = i % 2 ? OwnID : PeerID;
    r.time = QDateTime(QDate(2024, 1, 1), QTime(8, 0)).addSecs(qint64(i) * 97);
    QByteArray text = "Message number " + QByteArray::number(i) + ": ";
    for (int w = 0; w < 5 + (i * 7919) % 40; ++w)
        text += "word" + QByteArray::number((i + w) % 13) + (w % 9 == 8 ? "\n" : " ");
    r.content =
        "<div class=c><font face=\"DejaVu Sans\" color=\"#336699\" style=\"font-size:11pt\">" + text
        + "</font></div>";
    if (i % 97 == 0)
        r.content += "<file><type>i</type><name>" + cache.toUtf8() + "/a1/picture</name></file>";
    else if (i % 89 == 0)
        r.content += "<file><type>f</type><name>" + cache.toUtf8() + "/a1/report.pdf</name></file>";
    return r;
}

bool writeSessionFile(const QString& directory, int records, const QString& cache)
{
    UserSession store;
    store.addSession(PeerID);
    // Other conversations of the user, short ones.
    for (int c = 0; c < 5; ++c)
        store.addSession(QString::number(20000 + c));
    UserSessionEntry& entry = store.getSession(PeerID);
    entry.open = true;
    for (int i = 1; i <= records; ++i) {
        MessageRecord r = makeRecord(i, cache);
        if (!entry.messages.addRecord(r))
            return false;
    }
    return store.saveSessions(directory);
}

// ---- child: one case --------------------------------------------------------------------

RenderOptions renderOptions(const QString& cache)
{
    RenderOptions options;
    options.ownID = OwnID;
    options.sanitizer.cacheDirectory = cache;
    options.sanitizer.trustOwnReferences = true;
    options.sanitizer.viewWidth = 600;
    return options;
}

void settle(QTextBrowser& view)
{
    view.document()->size(); // lays the document out
    QCoreApplication::processEvents();
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
}

int runChild(const QString& directory, bool whole)
{
    const QString cache = directory + QLatin1String("/cache");
    UserSession store;
    double load = seconds([&] { store.loadSessions(directory); });
    UserSessionEntry& entry = store.getSession(PeerID);
    if (entry.ID != PeerID)
        return 2;

    QTextBrowser view;
    view.setOpenLinks(false);
    view.resize(640, 700);
    view.show();
    ConversationPager pager(renderOptions(cache));

    double open = seconds([&] {
        if (whole) {
            // The old way: the whole history as one document.
            QString html = MessageRenderer::documentHead();
            for (const MessageRecord& r : entry.messages.allRecords())
                html += MessageRenderer::renderMessage(r, renderOptions(cache));
            html += MessageRenderer::documentTail();
            view.setHtml(html);
        } else {
            pager.setRecords(entry.messages.allRecords());
            pager.showLatest(view.document());
        }
        settle(view);
    });
    const long peak = peakKiB();
    // Whatever the timing, the view must show the latest message (checked untimed).
    const auto showsLatest = [&] {
        return view.document()->toPlainText().contains(
            QStringLiteral("Message number %1:").arg(entry.messages.recordCount()));
    };
    if (!showsLatest()) {
        std::fprintf(stderr, "the opened view lacks the latest message\n");
        return 2;
    }

    // The same once more in a fresh view, with fonts and caches already warm: the part of
    // opening that depends on the conversation.
    double reopen = 0;
    if (!whole) {
        QTextBrowser again;
        again.setOpenLinks(false);
        again.resize(640, 700);
        again.show();
        ConversationPager pager2(renderOptions(cache));
        reopen = seconds([&] {
            pager2.setRecords(entry.messages.allRecords());
            pager2.showLatest(again.document());
            settle(again);
        });
    }

    std::vector<double> appends;
    if (!whole) {
        for (int i = 0; i < AppendsPerChild; ++i) {
            appends.push_back(seconds([&] {
                MessageRecord r = makeRecord(entry.messages.recordCount() + 1, cache);
                r.sender = PeerID;
                entry.messages.addRecord(r);
                pager.append(view.document(), { r });
                settle(view);
            }));
        }
        std::sort(appends.begin(), appends.end());
        if (!showsLatest()) {
            std::fprintf(stderr, "the view lacks the appended message\n");
            return 2;
        }
    }
    std::printf("load=%.9f open=%.9f reopen=%.9f append=%.9f peak=%ld\n", load, open, reopen,
        appends.empty() ? 0.0 : appends[appends.size() / 2], peak);
    return 0;
}

// ---- parent ------------------------------------------------------------------------------

struct Figures {
    std::vector<double> load, open, reopen, append;
    std::vector<long> peak;
};

bool runCase(const QString& program, const QString& directory, bool whole, Figures& figures)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program,
        { QStringLiteral("--child"), directory,
            whole ? QStringLiteral("whole") : QStringLiteral("paged") });
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
        std::printf("child failed for %s\n", qPrintable(directory));
        return false;
    }
    const QByteArray out = child.readAllStandardOutput().trimmed();
    double load = 0, open = 0, reopen = 0, append = 0;
    long peak = 0;
    if (std::sscanf(out.constData(), "load=%lf open=%lf reopen=%lf append=%lf peak=%ld", &load,
            &open, &reopen, &append, &peak)
        != 5) {
        std::printf("unreadable child output: %s\n", out.constData());
        return false;
    }
    figures.load.push_back(load);
    figures.open.push_back(open);
    figures.reopen.push_back(reopen);
    figures.append.push_back(append);
    figures.peak.push_back(peak);
    return true;
}

template<typename T>
T best(std::vector<T> v)
{
    return *std::min_element(v.begin(), v.end());
}

template<typename T>
T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool report(const char* what, double ours, double base, double goal, const char* unit, double scale)
{
    const double ratio = ours / base;
    const bool met = goal <= 0 || ratio <= goal;
    std::printf("%-34s %10.3f %s vs %10.3f %s  ratio %5.2f", what, ours * scale, unit, base * scale,
        unit, ratio);
    if (goal > 0)
        std::printf("  (goal <= %.1f%s)\n", goal, met ? "" : ", MISSED");
    else
        std::printf("  (no goal)\n");
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    if (argc >= 4 && qstrcmp(argv[1], "--child") == 0) {
        QApplication app(argc, argv);
        return runChild(QString::fromLocal8Bit(argv[2]), qstrcmp(argv[3], "whole") == 0);
    }
    QCoreApplication app(argc, argv);
    const int longCount = argc > 1 ? QByteArray(argv[1]).toInt() : BenchUtil::pick(300, 10000);
    const int shortCount = argc > 2 ? QByteArray(argv[2]).toInt() : BenchUtil::pick(30, 100);
    if (longCount <= 0 || shortCount <= 0) {
        std::printf("usage: bench_conversationview [--smoke] [long records] [short records]\n");
        return BenchUtil::CheckFailed;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir root(QDir::currentPath() + QLatin1String("/bench-conversationview-XXXXXX"));
    if (!root.isValid()) {
        std::printf("cannot create a temporary folder under %s\n", qPrintable(QDir::currentPath()));
        return BenchUtil::CheckFailed;
    }
    BenchUtil::printMachine();
    const QString longDir = root.path() + QLatin1String("/long");
    const QString shortDir = root.path() + QLatin1String("/short");
    for (const QString& dir : { longDir, shortDir }) {
        const QString cache = dir + QLatin1String("/cache");
        QDir().mkpath(cache + QLatin1String("/a1"));
        QImage picture(320, 200, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        picture.save(cache + QLatin1String("/a1/picture"), "PNG");
        QFile pdf(cache + QLatin1String("/a1/report.pdf"));
        if (pdf.open(QIODevice::WriteOnly))
            pdf.write(QByteArray(4096, 'x'));
    }
    if (!writeSessionFile(longDir, longCount, longDir + QLatin1String("/cache"))
        || !writeSessionFile(shortDir, shortCount, shortDir + QLatin1String("/cache"))) {
        std::printf("cannot write the session files\n");
        return BenchUtil::CheckFailed;
    }
    const qint64 longFileSize = QFileInfo(longDir + QLatin1String("/session.dat")).size();
    const QByteArray tz = qgetenv("TZ");
    std::printf("TZ %s; %d records against %d; session file %.1f KiB against %.1f KiB; page of %d "
                "records\n",
        tz.isEmpty() ? "unset" : tz.constData(), longCount, shortCount, longFileSize / 1024.0,
        QFileInfo(shortDir + QLatin1String("/session.dat")).size() / 1024.0,
        ConversationPager::DefaultPageSize);

    const QString program = QCoreApplication::applicationFilePath();
    Figures longFigures, shortFigures;
    for (int round = 0; round < BenchUtil::pick(1, 5); ++round) {
        if (!runCase(program, shortDir, false, shortFigures)
            || !runCase(program, longDir, false, longFigures))
            return BenchUtil::CheckFailed;
    }
    bool met = true;
    met &=
        report("open (best)", best(longFigures.open), best(shortFigures.open), TimeGoal, "ms", 1e3);
    met &= report("open again, warm (best)", best(longFigures.reopen), best(shortFigures.reopen),
        TimeGoal, "ms", 1e3);
    met &= report("append one received (median)", median(longFigures.append),
        median(shortFigures.append), TimeGoal, "ms", 1e3);
    report("load session.dat at log-in (best)", best(longFigures.load), best(shortFigures.load), 0,
        "ms", 1e3);
    const double peakLong = median(longFigures.peak), peakShort = median(shortFigures.peak);
    const double allowed = MemoryGoal * peakShort + longFileSize / 1024.0;
    std::printf("%-34s %10.0f KiB vs %10.0f KiB  allowed %.0f KiB (1.5x + file)  %s\n",
        "peak memory, conversation open", peakLong, peakShort, allowed,
        peakLong <= allowed ? "met" : "MISSED");
    met &= peakLong <= allowed;

    Figures wholeLong, wholeShort;
    if (!runCase(program, shortDir, true, wholeShort)
        || !runCase(program, longDir, true, wholeLong))
        return BenchUtil::CheckFailed;
    report("old way: whole history, open", wholeLong.open[0], wholeShort.open[0], 0, "ms", 1e3);
    std::printf("%-34s %10ld KiB vs %10ld KiB\n", "old way: peak memory", wholeLong.peak[0],
        wholeShort.peak[0]);
    return BenchUtil::goalStatus(met);
}
