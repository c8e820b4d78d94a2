// How the list readers' time grows with the reply: each reply is read at about 1 MB and at
// about 10 MB (ten times the elements); a linear reader takes about ten times as long. The
// literal reader of fuzz/listformats (plain indexOf searches, no remembered answers) is
// timed the same way at 0.1 MB and 1 MB for comparison; at 10 MB it would take minutes.
// Times are thread CPU time, best of several runs; only ratios are comparable between runs.
//   bench_listformats [--smoke]      (a smoke run: a hundredth of the sizes, one round)

#include "bench/common/benchutil.h"
#include "fuzz/listformats/naivelistformats.h"
#include "net/processtuning.h"
#include "protocol/listformats.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

constexpr double goalRatio = 15.0;

double threadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Best of at least three runs and of as many as fit in about two seconds.
double best(const std::function<void()>& body)
{
    body();
    double bestTime = 1e9;
    double total = 0;
    for (int i = 0; BenchUtil::anotherRound(i, total, 3, 50, 2.0); ++i) {
        const double start = threadSeconds();
        body();
        const double d = threadSeconds() - start;
        bestTime = std::min(bestTime, d);
        total += d;
    }
    return bestTime;
}

QByteArray idText(int i)
{
    return QByteArray::number(10000000 + i % 90000000);
}

// An element of about 100 bytes: the ID in a NUL-padded fixed-width field, as a server that
// copies fixed-size records would send it.
QByteArray element(int i, int state)
{
    QByteArray e = state < 0 ? QByteArray("<ID>") : "<ID s=" + QByteArray::number(state) + '>';
    e += idText(i);
    e += QByteArray(83, '\0');
    e += "</ID>";
    return e;
}

// Friend list: the "b" and "w" blocks come before the "c" block, so every one of their
// elements has its nearest "s=" far away in the "c" block.
QByteArray friendList(int elements)
{
    QByteArray reply("\x01");
    const char* types[] = { "b", "w", "c" };
    int i = 0;
    for (int block = 0; block < 3; ++block) {
        reply += "<IDList t=" + QByteArray(types[block]) + '>';
        for (int k = 0; k < elements / 3; ++k, ++i)
            reply += element(i, block == 2 ? i % 6 : -1);
        reply += "</IDList>";
    }
    return reply;
}

QByteArray waitingPeers(int elements)
{
    QByteArray reply("<IDList t=v>");
    for (int i = 0; i < elements; ++i)
        reply += element(i, -1);
    return reply + "</IDList>";
}

// Friend remarks: one NOTE item of about 100 bytes per friend.
QByteArray remarks(int elements)
{
    QByteArray reply("\x01<MList>");
    for (int i = 0; i < elements; ++i)
        reply += "<NOTE>" + QByteArray(87 - idText(i).size() % 7, 'r') + idText(i) + "</NOTE>";
    return reply + "</MList>";
}

struct Readers {
    std::function<int(const QByteArray&)> ours;
    std::function<int(const QByteArray&)> naive;
};

int sizeOf(const QList<ListFormats::IDListEntry>& l)
{
    return l.size();
}

Readers friendListReaders()
{
    return { [](const QByteArray& d) {
                return sizeOf(ListFormats::parseIDList(d, "b"))
                    + sizeOf(ListFormats::parseIDList(d, "w"))
                    + sizeOf(ListFormats::parseIDList(d, "c"));
            },
        [](const QByteArray& d) {
            return sizeOf(NaiveListFormats::parseIDList(d, "b"))
                + sizeOf(NaiveListFormats::parseIDList(d, "w"))
                + sizeOf(NaiveListFormats::parseIDList(d, "c"));
        } };
}

Readers waitingPeersReaders()
{
    return { [](const QByteArray& d) { return ListFormats::parseRecordIDList(d, "v").size(); },
        [](const QByteArray& d) { return NaiveListFormats::parseRecordIDList(d, "v").size(); } };
}

Readers remarksReaders()
{
    return { [](const QByteArray& d) {
                int length = 0;
                return ListFormats::parseMList(d, "NOTE", &length).size();
            },
        [](const QByteArray& d) {
            int length = 0;
            return NaiveListFormats::parseMList(d, "NOTE", &length).size();
        } };
}

int failures = 0; // goals
bool broken = false; // checks

// Element counts of a full run, or a hundredth of them for a smoke run.
int elements(int full)
{
    return BenchUtil::pick(full / 100, full);
}

void run(const char* name, const std::function<QByteArray(int)>& make, const Readers& readers)
{
    // ~10k elements make about 1 MB.
    const QByteArray tenth = make(elements(1000)), one = make(elements(10000)),
                     ten = make(elements(100000));

    int count = 0;
    const double oursOne = best([&] { count = readers.ours(one); });
    const int countOne = count;
    const double oursTen = best([&] { count = readers.ours(ten); });
    const int countTen = count;
    const double naiveTenth = best([&] { count = readers.naive(tenth); });
    const double naiveOne = best([&] { count = readers.naive(one); });
    if (count != countOne) {
        std::printf("%s: the literal reader read %d elements, ours %d\n", name, count, countOne);
        broken = true;
    }
    // Three friend-list blocks of a third each; every other list has all the elements.
    const int expected = elements(100000) / 3 * 3;
    if (countTen != expected && countTen != elements(100000)) {
        std::printf("%s: read %d elements of %d\n", name, countTen, elements(100000));
        broken = true;
    }

    const double ratio = oursTen / oursOne;
    const double naiveRatio = naiveOne / naiveTenth;
    const bool met = ratio <= goalRatio;
    if (!met)
        ++failures;
    std::printf("%-14s ours %5.2f MB %8.2f ms, %5.2f MB %8.2f ms (%d elements): x%-6.1f"
                "(goal <= %.0f%s)\n",
        name, one.size() / 1e6, oursOne * 1e3, ten.size() / 1e6, oursTen * 1e3, countTen, ratio,
        goalRatio, met ? "" : ", MISSED");
    std::printf("%-14s literal %5.2f MB %8.2f ms, %5.2f MB %8.2f ms: x%.1f;"
                " at %.2f MB ours is %.1fx faster\n",
        "", tenth.size() / 1e6, naiveTenth * 1e3, one.size() / 1e6, naiveOne * 1e3, naiveRatio,
        one.size() / 1e6, naiveOne / oursOne);
}

// Hostile replies whose elements overlap: time and copied text stay bounded by the cap.
void runHostile()
{
    auto make = [](int n) -> QByteArray {
        return "<IDList t=c>" + QByteArray("<ID s=1>").repeated(n) + "x</ID></IDList>";
    };
    const QByteArray one = make(elements(125000)), ten = make(elements(1250000));
    const double tOne = best([&] { ListFormats::parseIDList(one, "c"); });
    const double tTen = best([&] { ListFormats::parseIDList(ten, "c"); });
    const double ratio = tTen / tOne;
    const bool met = ratio <= goalRatio;
    if (!met)
        ++failures;
    std::printf("%-14s ours %5.2f MB %8.2f ms, %5.2f MB %8.2f ms: x%.1f (goal <= %.0f%s)\n",
        "overlapping", one.size() / 1e6, tOne * 1e3, ten.size() / 1e6, tTen * 1e3, ratio, goalRatio,
        met ? "" : ", MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    BenchUtil::printMachine();
    // As the program's entry does. With glibc's defaults the 10 MB runs hand their memory back
    // after every round and fault it in again (about 12 us per 4 KiB page on these machines),
    // which swamps the readers' own work.
    ProcessTuning::tuneClientAllocator();
    run("friend list", friendList, friendListReaders());
    run("waiting peers", waitingPeers, waitingPeersReaders());
    run("remarks", remarks, remarksReaders());
    runHostile();
    if (broken)
        return BenchUtil::CheckFailed;
    return BenchUtil::goalStatus(failures == 0);
}
