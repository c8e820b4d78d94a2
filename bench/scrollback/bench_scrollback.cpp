// Scrolling back through a long conversation: what one earlier page costs (rendered,
// inserted above what is shown, laid out, the reading position kept, pages far below
// dropped) near the newest record against `deep` records back, measured in the same run; and the
// jump from the newest record to the first (Ctrl+Home) of a long conversation.
//
// Goals: an earlier page at `deep` records shown at most 1.5x one at 100 shown; the jump
// to the first of `count` records at most 100 ms.
//
//   bench_scrollback [deep, default 10000] [count for the jump, default 100000]
// A deep value below 2000 is a smoke run: figures printed, goals not checked.

#include "bench/common/benchutil.h"
#include "ui/chatlogic/conversationpager.h"

#include <QApplication>
#include <QScrollBar>
#include <QTextBrowser>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double PageGoal = 1.5;
constexpr double JumpGoalSeconds = 0.1;
constexpr int Samples = 9;

QList<MessageRecord> history(int count)
{
    QList<MessageRecord> records;
    records.reserve(count);
    for (int i = 1; i <= count; ++i) {
        MessageRecord r;
        r.ID = i;
        r.sender = i % 2 ? QStringLiteral("10001") : QStringLiteral("10002");
        r.time = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC).addSecs(qint64(i) * 97);
        QByteArray text = "Message number " + QByteArray::number(i) + ": ";
        for (int w = 0; w < 5 + (i * 7919) % 40; ++w)
            text += "word" + QByteArray::number((i + w) % 13) + (w % 9 == 8 ? "\n" : " ");
        r.content =
            "<div class=c><font face=\"DejaVu Sans\" color=\"#336699\">" + text + "</font></div>";
        records << r;
    }
    return records;
}

RenderOptions options()
{
    RenderOptions o;
    o.ownID = QStringLiteral("10001");
    o.sanitizer.viewWidth = 600;
    return o;
}

// One earlier page as the window does it when the scroll bar reaches the top.
double earlierPage(QTextBrowser& view, ConversationPager& pager)
{
    QScrollBar* bar = view.verticalScrollBar();
    return BenchUtil::seconds([&] {
        const int before = bar->maximum();
        pager.showEarlier(view.document());
        bar->setValue(bar->maximum() - before);
        QCoreApplication::processEvents();
    });
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    BenchUtil::takeSmokeFlag(argc, argv);
    QApplication app(argc, argv);
    const int deep =
        argc > 1 ? qMax(300, QByteArray(argv[1]).toInt()) : BenchUtil::pick(1000, 10000);
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : qMax(100000, deep + 1000);
    const bool smoke = deep < 2000;
    std::printf("bench_scrollback: page of %d records; %d back against 100; jump in %d; %d "
                "cores\n",
        ConversationPager::DefaultPageSize, deep, count, QThread::idealThreadCount());

    const QList<MessageRecord> records = history(qMax(count, deep + 10 * Samples * 50));
    QTextBrowser view;
    view.resize(640, 700);
    view.show();
    ConversationPager pager(options());
    pager.setRecords(records);
    pager.showLatest(view.document());
    QCoreApplication::processEvents();
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());

    // Shallow: the first earlier page after opening (50 shown, then 100), again and again.
    std::vector<double> shallow;
    for (int i = 0; i < Samples; ++i) {
        pager.showLatest(view.document());
        QCoreApplication::processEvents();
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        shallow.push_back(earlierPage(view, pager));
    }
    const int shallowShown = pager.recordCount() - pager.firstShown();
    // Then on until `deep` records are shown (timed as a whole too).
    double wayBack = 0;
    int pages = 0;
    while (pager.recordCount() - pager.firstShown() < deep) {
        wayBack += earlierPage(view, pager);
        ++pages;
    }
    std::vector<double> deepPages;
    for (int i = 0; i < Samples; ++i)
        deepPages.push_back(earlierPage(view, pager));
    const double ratio = median(deepPages) / median(shallow);
    std::printf("  earlier page at ~%d back: %.2f ms; at ~%d back: %.2f ms; ratio %.2f (goal <= "
                "%.1f)\n",
        shallowShown, median(shallow) * 1e3, pager.recordCount() - pager.firstShown(),
        median(deepPages) * 1e3, ratio, PageGoal);
    std::printf("  scrolling back through %d pages took %.2f s in all\n", pages, wayBack);

    // The jump: a fresh view of the long conversation at its newest page, then Ctrl+Home.
    QTextBrowser jumpView;
    jumpView.resize(640, 700);
    jumpView.show();
    ConversationPager jumpPager(options());
    jumpPager.setRecords(records.mid(0, count));
    jumpPager.showLatest(jumpView.document());
    QCoreApplication::processEvents();
    const double jump = BenchUtil::seconds([&] {
        jumpPager.showFirst(jumpView.document());
        jumpView.verticalScrollBar()->setValue(0);
        QCoreApplication::processEvents();
    });
    const double back = BenchUtil::seconds([&] {
        jumpPager.showLatest(jumpView.document());
        jumpView.verticalScrollBar()->setValue(jumpView.verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
    });
    std::printf("  jump to the first of %d records: %.2f ms (goal <= %.0f ms); back to the "
                "newest: %.2f ms\n",
        count, jump * 1e3, JumpGoalSeconds * 1e3, back * 1e3);
    if (smoke)
        return 0;
    return ratio <= PageGoal && jump <= JumpGoalSeconds ? 0 : 1;
}
