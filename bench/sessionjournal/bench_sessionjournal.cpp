// Saving one received message, and one draft, with a long history against a short one,
// measured in the same run: what the window's thread does after each received batch
// (UserSession::saveChanges, which appends to the journal beside "session.dat"). For
// reference the whole file written as before (saveSessions) at both lengths, and the
// whole write with a fresh journal (compactSessions: at exit, and when the journal is folded).
//
// Goals: saving one received message with the long history at most 1.2x the time with the
// short one, and at most 5 ms.
//
//   bench_sessionjournal [long records, default 1000000] [short records, default 100]
// Below 100000 long records it is a smoke run: figures printed, goals not checked.
// Files live in a temporary folder under the current directory; run it from a scratch
// folder.

#include "bench/common/benchutil.h"
#include "storage/usersession.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double RatioGoal = 1.2;
constexpr double TimeGoalSeconds = 0.005;
constexpr int Rounds = 201;

MessageRecord makeRecord(int i)
{
    MessageRecord r;
    r.sender = i % 2 ? QStringLiteral("10001") : QStringLiteral("10002");
    r.time = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC).addSecs(qint64(i) * 97);
    QByteArray text = "Message number " + QByteArray::number(i) + ": ";
    for (int w = 0; w < 5 + (i * 7919) % 40; ++w)
        text += "word" + QByteArray::number((i + w) % 13) + ' ';
    r.content = "<div class=c><font color=\"#336699\">" + text + "</font></div>";
    return r;
}

void fill(UserSession& store, int records)
{
    // The records spread over conversations as people have them: one long, many short.
    for (int c = 0; c < 20; ++c)
        store.addSession(QString::number(20000 + c));
    const QString peer = QStringLiteral("10002");
    store.addSession(peer);
    MessageStore& messages = store.getSession(peer).messages;
    for (int i = 1; i <= records; ++i) {
        MessageRecord r = makeRecord(i);
        messages.addRecord(r);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double firstSave = 0; // the whole write that starts the journal
    double wholeSave = 0; // the old way: the whole file for every save
    double message = 0; // median: one received message saved
    double draft = 0; // median: one draft saved
    qint64 fileSize = 0;
};

bool measure(const QString& directory, int records, Figures& f)
{
    UserSession store;
    fill(store, records);
    const QString peer = QStringLiteral("10002");
    // As at exit: the file whole with an empty journal, which the next run appends to.
    f.firstSave = BenchUtil::seconds([&] { store.compactSessions(directory); });
    f.fileSize = QFileInfo(directory + QStringLiteral("/session.dat")).size();
    std::vector<double> messages, drafts;
    for (int i = 0; i < Rounds; ++i) {
        MessageRecord r = makeRecord(records + i + 1);
        bool ok = true;
        messages.push_back(BenchUtil::seconds([&] {
            store.getSession(peer).messages.addRecord(r);
            ok = store.saveChanges(directory);
        }));
        drafts.push_back(BenchUtil::seconds([&] {
            store.getSession(peer).draft = "<p>typing " + QByteArray::number(i) + "</p>";
            ok = ok && store.saveChanges(directory);
        }));
        if (!ok)
            return false;
    }
    f.message = median(messages);
    f.draft = median(drafts);
    f.wholeSave = BenchUtil::seconds([&] { store.saveSessions(directory); });
    // Everything saved comes back.
    UserSession loaded;
    return loaded.loadSessions(directory)
        && loaded.getSession(peer).messages.recordCount() == records + Rounds;
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    const int longCount = argc > 1 ? QByteArray(argv[1]).toInt() : BenchUtil::pick(10000, 1000000);
    const int shortCount = argc > 2 ? QByteArray(argv[2]).toInt() : 100;
    const bool smoke = longCount < 100000;
    QTemporaryDir root(QDir::currentPath() + QStringLiteral("/bench-sessionjournal-XXXXXX"));
    const QString longDir = root.path() + QStringLiteral("/long");
    const QString shortDir = root.path() + QStringLiteral("/short");
    if (!root.isValid() || !QDir().mkpath(longDir) || !QDir().mkpath(shortDir)) {
        std::fprintf(stderr, "cannot create the folders\n");
        return 2;
    }
    std::printf("bench_sessionjournal: %d records against %d, %d saves each, %d cores\n", longCount,
        shortCount, Rounds, QThread::idealThreadCount());
    Figures small, large;
    if (!measure(shortDir, shortCount, small) || !measure(longDir, longCount, large)) {
        std::fprintf(stderr, "a save failed or did not load back\n");
        return 2;
    }
    const double ratio = large.message / small.message;
    std::printf("  one received message saved: %.3f ms against %.3f ms, ratio %.2f (goal <= "
                "%.1f, and <= %.0f ms)\n",
        large.message * 1e3, small.message * 1e3, ratio, RatioGoal, TimeGoalSeconds * 1e3);
    std::printf("  one draft saved:             %.3f ms against %.3f ms, ratio %.2f\n",
        large.draft * 1e3, small.draft * 1e3, large.draft / small.draft);
    std::printf("  old way, whole file per save: %.1f ms against %.3f ms (file %.1f MiB against "
                "%.1f KiB)\n",
        large.wholeSave * 1e3, small.wholeSave * 1e3, large.fileSize / 1048576.0,
        small.fileSize / 1024.0);
    std::printf("  whole write with a new journal (at exit, and each fold): %.1f ms "
                "against %.3f ms\n",
        large.firstSave * 1e3, small.firstSave * 1e3);
    if (smoke)
        return 0;
    return ratio <= RatioGoal && large.message <= TimeGoalSeconds ? 0 : 1;
}
