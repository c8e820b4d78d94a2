// Conversions of a message carrying one large attachment, against a baseline that reads the
// same file whole and copies it once, timed in the same run (best of several, alternating).
// Peak memory is measured per operation in a fresh child process (this program re-executed
// with --peak), so that the peaks of different operations never mix.
//
// All files live in a temporary folder under the current directory; run it from a scratch
// folder. Figures are noisy on a shared machine: compare the ratios, not the times.
//   bench_content [--smoke] [size in MiB, default 200; 1 for a smoke run]

#include "bench/common/benchutil.h"
#include "conversation/messagecontent.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr int minRounds = 3;
constexpr int maxRounds = 7;
constexpr double minSeconds = 12.0;
constexpr double timeGoal = 2.0; // at most this many times the baseline's time
constexpr double memoryGoal = 3.0; // peak at most this many times the attachment

using BenchUtil::seconds;

// ---- the operations, shared by the timing rounds and the memory children ----------------

struct Setup {
    QString dir; // absolute; holds everything below
    QString attachment;
    QString cache;

    QString wirePath(bool image) const
    {
        return dir + (image ? QLatin1String("/wire-image.bin") : QLatin1String("/wire-file.bin"));
    }
};

QByteArray localForm(const Setup& s, bool image)
{
    QByteArray local("Hi <file><type>");
    local.append(image ? 'i' : 'f');
    local.append("</type><name>");
    local.append(s.attachment.toUtf8());
    local.append("</name></file>!");
    return local;
}

// Reads the file whole and copies it once: the least any conversion has to do with it.
qint64 baseline(const Setup& s)
{
    QFile file(s.attachment);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = file.readAll();
    QByteArray copy(bytes.constData(), bytes.size());
    return copy.size();
}

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The stored file a received message refers to: "... <name>PATH</name> ...".
QString storedPath(const QByteArray& localForm)
{
    const int from = localForm.indexOf("<name>");
    const int to = localForm.indexOf("</name>", from);
    return from < 0 || to < 0 ? QString()
                              : QString::fromUtf8(localForm.mid(from + 6, to - from - 6));
}

// Every received attachment goes into a folder of its own, directly inside the cache.
bool storedInOwnFolder(const QString& path, const Setup& s)
{
    const QFileInfo file(path);
    return file.isFile() && QFileInfo(file.path()).dir() == QDir(s.cache)
        && QFileInfo(file.path()).absoluteFilePath() != QDir(s.cache).absolutePath();
}

// Removes what one incoming conversion stored: the file, then its folder if empty.
void removeStored(const QByteArray& localForm, const Setup& s)
{
    const QString path = storedPath(localForm);
    if (path.isEmpty() || !path.startsWith(s.cache + QLatin1Char('/')))
        return;
    QFile::remove(path);
    QDir().rmdir(QFileInfo(path).path());
}

// ---- peak memory in a child --------------------------------------------------------------

qint64 statusField(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Child: prepares the operation's input, resets the high-water mark, runs the operation once
// and prints how far the resident set rose above the process's own start-up size.
int peakChild(const QStringList& args)
{
    if (args.size() != 4)
        return 2;
    Setup s;
    s.dir = args.at(2);
    s.attachment = s.dir + QLatin1String("/attachment.bin");
    s.cache = s.dir + QLatin1String("/cache");
    const QString op = args.at(3);
    const qint64 start = statusField("VmRSS");

    QByteArray input;
    if (op.startsWith(QLatin1String("in-")))
        input = readWhole(s.wirePath(op == QLatin1String("in-image")));
    else if (op.startsWith(QLatin1String("out-")))
        input = localForm(s, op == QLatin1String("out-image"));
    // Writing 5 resets VmHWM to the current size, so reading the input does not count.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();

    qint64 produced = 0;
    if (op == QLatin1String("baseline"))
        produced = baseline(s);
    else if (op.startsWith(QLatin1String("out-")))
        produced = MessageContent::toWireForm(input).size();
    else {
        const QByteArray local = MessageContent::toLocalForm(input, s.cache);
        produced = local.size();
        removeStored(local, s);
    }
    std::printf("%lld %lld\n", static_cast<long long>(statusField("VmHWM") - start),
        static_cast<long long>(produced));
    return 0;
}

qint64 peakOf(const QString& dir, const char* op)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--peak"), dir, QString::fromLatin1(op) });
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return -1;
    return child.readAllStandardOutput().split(' ').value(0).toLongLong();
}

// ---- set-up and clean-up -----------------------------------------------------------------

bool writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    quint64 x = 88172645463325252ull;
    for (qint64 done = 0; done < size; done += chunk.size()) {
        auto* words = reinterpret_cast<quint64*>(chunk.data());
        for (int i = 0; i < chunk.size() / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        const qint64 n = std::min<qint64>(chunk.size(), size - done);
        if (file.write(chunk.constData(), n) != n)
            return false;
    }
    return file.flush();
}

// Removes exactly the files this benchmark made, by absolute path, then the folders if they
// are empty: the attachments' own folders in the cache, the cache, the work folder. Never a
// recursive removal.
void cleanUp(const Setup& s)
{
    if (s.dir.isEmpty() || !QDir::isAbsolutePath(s.dir))
        return;
    const QDir cache(s.cache);
    for (const QString& folder :
        cache.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QDir own(cache.absoluteFilePath(folder));
        for (const QString& name : own.entryList(QDir::Files | QDir::Hidden))
            QFile::remove(own.absoluteFilePath(name));
        cache.rmdir(folder);
    }
    for (const QString& name : cache.entryList(QDir::Files | QDir::Hidden))
        QFile::remove(cache.absoluteFilePath(name));
    QDir().rmdir(s.cache);
    for (const QString& path : { s.attachment, s.wirePath(false), s.wirePath(true) })
        QFile::remove(path);
    QDir().rmdir(s.dir);
}

int missed = 0; // goals
bool broken = false; // checks

void reportTime(const char* what, double ours, double base)
{
    const double ratio = ours / base;
    const bool met = ratio <= timeGoal;
    missed += met ? 0 : 1;
    std::printf("%-30s %7.3f s  baseline %7.3f s  ratio %5.2f  (goal <= %.1f%s)\n", what, ours,
        base, ratio, timeGoal, met ? "" : ", MISSED");
}

void reportPeak(const char* what, qint64 peak, qint64 basePeak, qint64 attachment)
{
    if (peak < 0) {
        broken = true;
        std::printf("%-30s peak not measured (child failed)\n", what);
        return;
    }
    const double ratio = double(peak) / double(attachment);
    const bool met = ratio <= memoryGoal;
    missed += met ? 0 : 1;
    std::printf("%-30s peak %7.1f MiB  = %4.2f x attachment  (baseline %4.2f x; goal <= %.1f%s)\n",
        what, peak / 1048576.0, ratio, double(basePeak) / double(attachment), memoryGoal,
        met ? "" : ", MISSED");
}

int runParent(qint64 size)
{
    QTemporaryDir tmp(QDir::currentPath() + QLatin1String("/bench-content-XXXXXX"));
    if (!tmp.isValid()) {
        std::printf("cannot create a temporary folder under %s\n", qPrintable(QDir::currentPath()));
        return BenchUtil::CheckFailed;
    }
    tmp.setAutoRemove(false); // cleanUp() removes exactly what was made
    Setup s;
    s.dir = QDir(tmp.path()).absolutePath();
    s.attachment = s.dir + QLatin1String("/attachment.bin");
    s.cache = s.dir + QLatin1String("/cache");
    std::printf("attachment %.0f MiB of random bytes in %s\n", size / 1048576.0, qPrintable(s.dir));

    if (!writeRandomFile(s.attachment, size)) {
        std::printf("cannot write the attachment\n");
        cleanUp(s);
        return BenchUtil::CheckFailed;
    }
    const QByteArray localFile = localForm(s, false);
    const QByteArray localImage = localForm(s, true);
    QByteArray wireFile = MessageContent::toWireForm(localFile);
    QByteArray wireImage = MessageContent::toWireForm(localImage);
    // The incoming side must reproduce the attachment exactly, each in a folder of its own:
    // the file under its sent name, the image under the hex SHA-256 of its bytes.
    const QByteArray backFile = MessageContent::toLocalForm(wireFile, s.cache);
    const QByteArray backImage = MessageContent::toLocalForm(wireImage, s.cache);
    const QByteArray original = readWhole(s.attachment);
    const QString filePath = storedPath(backFile), imagePath = storedPath(backImage);
    const QByteArray imageName =
        QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex();
    const bool sound = wireFile.size() > size && wireImage.size() > size
        && backFile == "Hi <file><type>f</type><name>" + filePath.toUtf8() + "</name></file>!"
        && backImage == "Hi <file><type>i</type><name>" + imagePath.toUtf8() + "</name></file>!"
        && storedInOwnFolder(filePath, s) && storedInOwnFolder(imagePath, s)
        && QFileInfo(filePath).path() != QFileInfo(imagePath).path()
        && QFileInfo(filePath).fileName() == QLatin1String("attachment.bin")
        && QFileInfo(imagePath).fileName() == QLatin1String(imageName)
        && readWhole(filePath) == original && readWhole(imagePath) == original;
    if (!sound) {
        std::printf("the conversions did not round-trip the attachment:\n  %s\n  %s\n",
            backFile.left(300).constData(), backImage.left(300).constData());
        cleanUp(s);
        return BenchUtil::CheckFailed;
    }
    removeStored(backFile, s);
    removeStored(backImage, s);
    {
        QFile f(s.wirePath(false));
        QFile g(s.wirePath(true));
        if (!f.open(QIODevice::WriteOnly) || f.write(wireFile) != wireFile.size()
            || !g.open(QIODevice::WriteOnly) || g.write(wireImage) != wireImage.size()) {
            std::printf("cannot write the wire forms\n");
            cleanUp(s);
            return BenchUtil::CheckFailed;
        }
    }

    struct Op {
        const char* name;
        const char* what;
        std::function<void()> run;
        double best = 1e9;
    };
    qint64 sink = 0;
    // What the incoming conversions of a round stored; removed between rounds, untimed.
    QByteArray lastIn;
    Op ops[] = {
        { "out-file", "outgoing, file",
            [&] { sink += MessageContent::toWireForm(localFile).size(); } },
        { "out-image", "outgoing, image",
            [&] { sink += MessageContent::toWireForm(localImage).size(); } },
        { "in-file", "incoming, file",
            [&] {
                lastIn = MessageContent::toLocalForm(wireFile, s.cache);
                sink += lastIn.size();
            } },
        { "in-image", "incoming, image (SHA-256 name)",
            [&] {
                lastIn = MessageContent::toLocalForm(wireImage, s.cache);
                sink += lastIn.size();
            } },
    };
    double bestBase = 1e9;
    double total = 0;
    // Rounds alternate the baseline with every operation, so that load elsewhere on the
    // machine hits all of them alike; the first round also warms the page cache.
    baseline(s);
    for (int round = 0; BenchUtil::anotherRound(round, total, minRounds, maxRounds, minSeconds);
         ++round) {
        for (Op& op : ops) {
            const double b = seconds([&] { sink += baseline(s); });
            const double o = seconds(op.run);
            if (!lastIn.isEmpty()) {
                removeStored(lastIn, s);
                lastIn.clear();
            }
            bestBase = std::min(bestBase, b);
            op.best = std::min(op.best, o);
            total += b + o;
        }
    }
    std::printf("baseline: read the file whole and copy it once\n");
    for (const Op& op : ops)
        reportTime(op.what, op.best, bestBase);

    wireFile.clear();
    wireImage.clear();
    const qint64 basePeak = peakOf(s.dir, "baseline");
    // Peaks are above the child's start-up size and include the operation's input (the
    // received message for the incoming side), as the caller holds it during the call.
    std::printf("baseline peak %.1f MiB\n", basePeak / 1048576.0);
    for (const Op& op : ops)
        reportPeak(op.what, peakOf(s.dir, op.name), basePeak, size);

    cleanUp(s);
    if (broken) {
        std::printf("a measurement failed\n");
        return BenchUtil::CheckFailed;
    }
    std::printf("%s\n", missed ? "some goals missed" : "all goals met");
    return BenchUtil::goalStatus(missed == 0);
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--peak"))
        return peakChild(args);
    bool ok = true;
    const qint64 mib = args.size() > 1 ? args.at(1).toLongLong(&ok) : BenchUtil::pick(1, 200);
    if (!ok || mib <= 0 || mib > 1500) {
        std::printf("usage: bench_content [--smoke] [attachment size in MiB, 1 to 1500]\n");
        return BenchUtil::CheckFailed;
    }
    BenchUtil::printMachine();
    return runParent(mib << 20);
}
