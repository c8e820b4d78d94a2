// The full-text index over a large history: building it at first start, adding one
// arriving message, and queries (a word, three-character substrings in Latin and Chinese
// and Japanese text, a phrase, a rare word), median of 20, each in all conversations and
// in one. The baseline, measured in the same run, is a plain scan of every message's text
// for the same queries (what searching without an index costs).
//
// Goals: 1,000,000 messages in 1,000 conversations: a query at most 50 ms (median), the
// index built in at most 30 s, one message added in at most 1 ms (median).
//
//   bench_search [messages, default 1000000] [conversations, default 1000]
// Below 100000 messages it is a smoke run: figures printed, goals not checked.

#include "bench/common/benchutil.h"
#include "history/searchindex.h"
#include "storage/usersession.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double QueryGoalSeconds = 0.05;
constexpr double BuildGoalSeconds = 30;
constexpr double AddGoalSeconds = 0.001;
constexpr int Queries = 20;

const char* const Words[] = { "meeting", "tomorrow", "station", "coffee", "report", "weekend",
    "dinner", "project", "holiday", "picture", "birthday", "office", "concert", "garden", "train",
    "letter", "market", "window", "summer", "winter", "number", "friend", "music", "answer",
    "question", "morning", "evening", "kitchen", "doctor", "island" };
const char* const Cjk[] = { "今日は良い天気ですね", "明日の会議は十時からです", "我们明天去公园吧",
    "这个周末你有空吗", "駅で待っています", "写真を送りました" };

QByteArray messageText(QRandomGenerator& random, int i)
{
    QByteArray text;
    if (i % 5 == 0) {
        text = Cjk[random.bounded(int(std::size(Cjk)))];
    } else {
        const int words = 4 + int(random.bounded(14));
        for (int w = 0; w < words; ++w) {
            text += Words[random.bounded(int(std::size(Words)))];
            text += ' ';
        }
        // A rare token now and then, as names and numbers are.
        if (i % 997 == 0)
            text += "zebra" + QByteArray::number(i);
    }
    return "<div class=c><font color=\"#336699\">" + text + "</font></div>";
}

void fill(UserSession& store, int messages, int conversations)
{
    QRandomGenerator random(21);
    for (int c = 0; c < conversations; ++c)
        store.addSession(QString::number(20000 + c));
    const QStringList peers = store.sessionIDs();
    std::vector<MessageStore*> stores;
    for (const QString& peer : peers)
        stores.push_back(&store.getSession(peer).messages);
    const QDateTime start(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
    for (int i = 0; i < messages; ++i) {
        MessageRecord r;
        const int c = i % conversations;
        r.sender = i % 2 ? QStringLiteral("10001") : peers.at(c);
        r.time = start.addSecs(qint64(i) * 60);
        r.content = messageText(random, i);
        stores[size_t(c)]->addRecord(r);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    const int messages = argc > 1 ? QByteArray(argv[1]).toInt() : BenchUtil::pick(20000, 1000000);
    const int conversations =
        argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : BenchUtil::pick(20, 1000);
    const bool smoke = messages < 100000;
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench-search-XXXXXX"));
    if (!dir.isValid())
        return 2;
    std::printf("bench_search: %d messages in %d conversations, %d cores\n", messages,
        conversations, QThread::idealThreadCount());

    UserSession store;
    fill(store, messages, conversations);
    SearchIndex index;
    if (!index.open(dir.filePath(QStringLiteral("search.db"))))
        return 2;
    int steps = 0;
    const double build = BenchUtil::seconds([&] {
        while (index.sync(store, 20000))
            ++steps;
    });
    std::printf("  index built: %.2f s in %d steps of 20000 records (%.1f us a message; goal <= "
                "%.0f s)\n",
        build, steps + 1, build / qMax(1, messages) * 1e6, BuildGoalSeconds);

    const QStringList queries = { QStringLiteral("station"), QStringLiteral("ffe"),
        QStringLiteral("天気で"), QStringLiteral("公园吧"), QStringLiteral("train letter"),
        QStringLiteral("zebra4985"), QStringLiteral("ort"), QStringLiteral("待って"),
        QStringLiteral("island"), QStringLiteral("irthd") };
    std::vector<double> all, one, scan;
    int found = 0;
    const QString peer = store.sessionIDs().constFirst();
    for (int i = 0; i < Queries; ++i) {
        const QString& q = queries.at(i % queries.size());
        all.push_back(BenchUtil::seconds([&] { found += index.search(q).size(); }));
        one.push_back(BenchUtil::seconds([&] { index.search(q, peer); }));
    }
    // The baseline: every message's text scanned for the query, for a few of the queries.
    for (int i = 0; i < 3; ++i) {
        const QString& q = queries.at(i);
        scan.push_back(BenchUtil::seconds([&] {
            int hits = 0;
            for (const QString& p : store.sessionIDs())
                for (const MessageRecord& r : store.getSession(p).messages.allRecords())
                    hits += SearchIndex::plainText(r.content).contains(q, Qt::CaseInsensitive);
            found += hits > 0;
        }));
    }
    const double query = median(all);
    std::printf("  query, all conversations: median %.2f ms (goal <= %.0f ms); in one "
                "conversation: %.2f ms; %d hits in all\n",
        query * 1e3, QueryGoalSeconds * 1e3, median(one) * 1e3, found);
    std::printf("  baseline, every message scanned: median %.0f ms, %.0fx the indexed query\n",
        median(scan) * 1e3, median(scan) / query);

    // Messages arriving one at a time, each indexed on its own.
    std::vector<double> adds;
    MessageStore& messagesOfPeer = store.getSession(peer).messages;
    QRandomGenerator random(7);
    for (int i = 0; i < 101; ++i) {
        MessageRecord r;
        r.sender = peer;
        r.time = QDateTime::currentDateTimeUtc();
        r.content = messageText(random, i + 1);
        messagesOfPeer.addRecord(r);
        adds.push_back(
            BenchUtil::seconds([&] { index.syncConversation(peer, messagesOfPeer, 100); }));
    }
    const double add = median(adds);
    std::printf("  one arriving message indexed: median %.3f ms (goal <= %.0f ms)\n", add * 1e3,
        AddGoalSeconds * 1e3);
    if (smoke)
        return 0;
    return query <= QueryGoalSeconds && build <= BuildGoalSeconds && add <= AddGoalSeconds ? 0 : 1;
}
