// Saving and loading the conversation list file ("session.dat") with a large history, against
// a bare QDataStream loop over the same fields timed in the same run: the same header and the
// same field writes into a QSaveFile, and the same reads from a QFile into plain vectors.
// Best of several rounds, ours and the baseline alternating.
//
// Local-time stamps make QDateTime streaming slow when TZ is unset; both sides pay it, and
// the figures are for the TZ this run has (printed first). Files live in a temporary folder
// under the current directory; run it from a scratch folder.
//   bench_sessionstore [--smoke] [records, default 100000] [conversations, default 100]
// (a smoke run: 2000 records in 10 conversations, one round)

#include "bench/common/benchutil.h"
#include "storage/usersession.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int minRounds = 8;
constexpr int maxRounds = 40;
constexpr double minSeconds = 15.0;
constexpr double goal = 1.5; // at most this many times the baseline's time

using BenchUtil::seconds;

// The same fields as the store keeps, in plain containers.
struct PlainRecord {
    qint32 id = 0;
    QDateTime time;
    qint32 type = 0;
    QString sender;
    QByteArray content;
};

struct PlainConversation {
    QString id;
    QByteArray openField;
    QByteArray draft;
    std::vector<PlainRecord> records;
};

const char Header[] = "ParloxSesnList\x02";
constexpr int HeaderSize = 15;
const char BlockMagic[] = "ParloxMesgList";

bool writeBaseline(const QString& path, const std::vector<PlainConversation>& conversations)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(Header, HeaderSize);
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out << qint32(conversations.size());
    const QByteArray magic = QByteArray::fromRawData(BlockMagic, 14);
    const QByteArray version(1, '\x02');
    for (const PlainConversation& c : conversations) {
        out << c.id << c.openField << c.draft << magic << version << qint32(c.records.size());
        for (const PlainRecord& r : c.records)
            out << r.id << r.time << r.type << r.sender << r.content;
    }
    return file.commit();
}

bool readBaseline(const QString& path, std::vector<PlainConversation>& conversations)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(HeaderSize).size() != HeaderSize)
        return false;
    QDataStream in(&file);
    in.setByteOrder(QDataStream::LittleEndian);
    qint32 count = 0;
    in >> count;
    conversations.resize(size_t(std::max(count, 0)));
    for (PlainConversation& c : conversations) {
        QByteArray magic, version;
        qint32 records = 0;
        in >> c.id >> c.openField >> c.draft >> magic >> version >> records;
        for (qint32 i = 0; i < records; ++i) {
            PlainRecord r;
            in >> r.id >> r.time >> r.type >> r.sender >> r.content;
            c.records.push_back(std::move(r));
        }
    }
    return in.status() == QDataStream::Ok && file.atEnd();
}

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// About 200 bytes per record in the file: 4 ID, 13 time, 4 type, 4 + 16 sender, 4 + ~150
// content.
QByteArray contentFor(int i)
{
    static const QByteArray words("the quick brown fox jumps over the lazy dog and then some more "
                                  "words follow, <emotion>smile</emotion> with markup; and a "
                                  "last line that makes the message long enough to matter.");
    QByteArray content("<p style=\"color:#202020\">");
    content.append(QByteArray::number(i));
    content.append(' ');
    content.append(words.left(100 + i % 40)); // lengths vary, 140 on average
    content.append("</p>");
    return content;
}

struct Figures {
    double best = 1e9;
    double baseline = 1e9;
};

int failures = 0; // goals
bool broken = false; // checks

void report(const char* what, const Figures& f, double goalRatio)
{
    const double ratio = f.best / f.baseline;
    const bool met = goalRatio <= 0 || ratio <= goalRatio;
    failures += met ? 0 : 1;
    std::printf(
        "%-28s ours %7.3f s  baseline %7.3f s  ratio %5.2f", what, f.best, f.baseline, ratio);
    if (goalRatio > 0)
        std::printf("  (goal <= %.1f%s)\n", goalRatio, met ? "" : ", MISSED");
    else
        std::printf("  (no goal)\n");
}

int run(int recordCount, int conversationCount)
{
    QTemporaryDir tmp(QDir::currentPath() + QLatin1String("/bench-sessionstore-XXXXXX"));
    if (!tmp.isValid()) {
        std::printf("cannot create a temporary folder under %s\n", qPrintable(QDir::currentPath()));
        return BenchUtil::CheckFailed;
    }
    tmp.setAutoRemove(false); // the files are removed one by one below
    const QString dir = QDir(tmp.path()).absolutePath();
    const QString ourPath = dir + QLatin1String("/session.dat");
    const QString basePath = dir + QLatin1String("/baseline.dat");
    const QByteArray tz = qgetenv("TZ");
    std::printf("TZ %s; %d records in %d conversations; files in %s\n",
        tz.isNull() ? "unset" : (tz.isEmpty() ? "empty" : tz.constData()), recordCount,
        conversationCount, qPrintable(dir));

    // The same history twice: in the store, through its public operations, and in plain
    // vectors for the baseline.
    std::vector<PlainConversation> plain(static_cast<size_t>(conversationCount));
    auto session = std::make_unique<UserSession>();
    const QDateTime start(QDate(2025, 3, 1), QTime(8, 0), Qt::LocalTime);
    const QString own = QStringLiteral("10000001");
    Figures building;
    std::vector<MessageStore*> stores;
    for (int c = 0; c < conversationCount; ++c) {
        PlainConversation& pc = plain[size_t(c)];
        pc.id = QString::number(20000000 + c);
        pc.openField = QByteArray(c % 7 == 0 ? "\x01\x00" : "\x02\x00", 2);
        pc.draft = c % 3 == 0 ? QByteArray("<p>half-written</p>") : QByteArray();
        session->addSession(pc.id);
        UserSessionEntry& entry = session->getSession(pc.id);
        entry.open = c % 7 == 0;
        entry.draft = pc.draft;
        stores.push_back(&entry.messages);
    }
    std::vector<MessageRecord> records(static_cast<size_t>(recordCount));
    for (int i = 0; i < recordCount; ++i) {
        const int c = i % conversationCount;
        MessageRecord& r = records[size_t(i)];
        r.sender = i % 2 ? own : plain[size_t(c)].id;
        r.time = start.addSecs(qint64(i) * 37);
        r.content = contentFor(i);
        PlainRecord p;
        p.id = qint32(plain[size_t(c)].records.size() + 1);
        p.time = r.time;
        p.sender = r.sender;
        p.content = r.content;
        plain[size_t(c)].records.push_back(std::move(p));
    }
    // Appending in order is how the history grows; the baseline pushes onto a vector.
    building.best = seconds([&] {
        for (int i = 0; i < recordCount; ++i)
            stores[size_t(i % conversationCount)]->addRecord(records[size_t(i)]);
    });
    building.baseline = seconds([&] {
        std::vector<std::vector<MessageRecord>> lists(static_cast<size_t>(conversationCount));
        for (int i = 0; i < recordCount; ++i)
            lists[size_t(i % conversationCount)].push_back(records[size_t(i)]);
    });
    records.clear();

    // Both writers must produce the same bytes, or the comparison means nothing.
    if (!session->saveSessions(dir) || !writeBaseline(basePath, plain)
        || readWhole(ourPath) != readWhole(basePath)) {
        std::printf("the store's file differs from the baseline's\n");
        QFile::remove(ourPath);
        QFile::remove(basePath);
        QDir().rmdir(dir);
        return BenchUtil::CheckFailed;
    }
    const qint64 fileSize = QFileInfo(ourPath).size();
    std::printf("file size %.1f MiB (%.0f bytes per record)\n", fileSize / 1048576.0,
        double(fileSize) / recordCount);

    Figures save, load;
    double total = 0;
    bool sound = true;
    const auto ourSave = [&] { return seconds([&] { sound &= session->saveSessions(dir); }); };
    const auto baseSave = [&] { return seconds([&] { sound &= writeBaseline(basePath, plain); }); };
    const auto ourLoad = [&] {
        auto loaded = std::make_unique<UserSession>();
        const double t = seconds([&] { sound &= loaded->loadSessions(dir); });
        sound &= loaded->sessionCount() == conversationCount;
        return t; // freeing is not part of either side's time
    };
    const auto baseLoad = [&] {
        std::vector<PlainConversation> read;
        const double t = seconds([&] { sound &= readBaseline(basePath, read); });
        sound &= read.size() == plain.size();
        return t;
    };
    // The two sides swap places every round, so that neither always runs on memory the
    // other has just freed, or right after the other's file was replaced.
    const auto pair = [&](Figures& f, const std::function<double()>& ours,
                          const std::function<double()>& base, bool oursFirst) {
        double o = 0, b = 0;
        if (oursFirst) {
            o = ours();
            b = base();
        } else {
            b = base();
            o = ours();
        }
        f.best = std::min(f.best, o);
        f.baseline = std::min(f.baseline, b);
        total += o + b;
    };
    for (int round = 0; BenchUtil::anotherRound(round, total, minRounds, maxRounds, minSeconds);
         ++round) {
        pair(save, ourSave, baseSave, round % 2 == 0);
        pair(load, ourLoad, baseLoad, round % 2 == 0);
    }
    if (!sound) {
        std::printf("a save or load failed\n");
        broken = true;
    }
    report("saveSessions", save, goal);
    report("loadSessions", load, goal);
    report("addRecord, appending", building, 0);

    QFile::remove(ourPath);
    QFile::remove(basePath);
    QDir().rmdir(dir);
    if (broken)
        return BenchUtil::CheckFailed;
    std::printf("%s\n", failures ? "some goals missed" : "all goals met");
    return BenchUtil::goalStatus(failures == 0);
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool ok1 = true, ok2 = true;
    const int records = args.size() > 1 ? args.at(1).toInt(&ok1) : BenchUtil::pick(2000, 100000);
    const int conversations = args.size() > 2 ? args.at(2).toInt(&ok2) : BenchUtil::pick(10, 100);
    if (!ok1 || !ok2 || records <= 0 || conversations <= 0 || conversations > records) {
        std::printf("usage: bench_sessionstore [--smoke] [records] [conversations]\n");
        return BenchUtil::CheckFailed;
    }
    BenchUtil::printMachine();
    return run(records, conversations);
}
