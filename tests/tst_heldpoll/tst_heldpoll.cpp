// The held-poll headers as our servers and others write them, and the loop's schedule, driven
// by jobs that the test ends by hand (the services' side is tested with them).

#include "live/heldpoll.h"
#include "live/heldpollloop.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

class TestHeldPoll : public QObject {
    Q_OBJECT

private slots:
    void appliedWait_data();
    void appliedWait();
    void entityTag_data();
    void entityTag();

    void nextPollLeavesFromInsideTheAnswer();
    void answerWithoutGrantGoesQuiet();
    void failuresAndRefusalsBackOff();
    void answersAtOnceAreSpaced();
    void newsAtOnceIsNotSpaced_data();
    void newsAtOnceIsNotSpaced();
    void stopAndRestartAroundAPoll();
    void receiverMayRestartTheLoop();
    void startFromInsideTheStarterSendsOnePoll();

private:
    // A starter whose jobs the test ends; null (nothing sent) while refuse is set.
    HeldPollLoop::Starter starter();
    static ServerConnection::HeaderList granted(int seconds = 25);

    QObject owner; // plays the service that owns the jobs
    QList<QPointer<HeldPollJob>> jobs;
    QList<qint64> launches;
    QElapsedTimer clock;
    bool refuse = false;
    bool failAtOnce = false; // each job fails as soon as the event loop runs
};

// ---- headers -------------------------------------------------------------------------------

void TestHeldPoll::appliedWait_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("wait");
    QTest::newRow("plain") << QByteArray("wait=25") << 25;
    QTest::newRow("case and blanks") << QByteArray("  Wait = 9 ") << 9;
    QTest::newRow("quoted seconds") << QByteArray("wait=\"12\"") << 12;
    QTest::newRow("among others") << QByteArray("return=minimal, wait=5, handling=lenient") << 5;
    QTest::newRow("with a parameter") << QByteArray("wait=25;unit=s") << 25;
    QTest::newRow("zero") << QByteArray("wait=0") << 0;
    QTest::newRow("beyond a day") << QByteArray("wait=99999999999999999999") << 86400;
    QTest::newRow("comma inside a quoted value") << QByteArray("foo=\"a,wait=3\", wait=4") << 4;
    QTest::newRow("no wait") << QByteArray("return=minimal") << -1;
    QTest::newRow("wait without seconds") << QByteArray("wait") << -1;
    QTest::newRow("negative") << QByteArray("wait=-1") << -1;
    QTest::newRow("not a number") << QByteArray("wait=soon") << -1;
    QTest::newRow("fraction") << QByteArray("wait=2.5") << -1;
    QTest::newRow("longer name") << QByteArray("waiting=5") << -1;
    QTest::newRow("only as a parameter") << QByteArray("respond-async; wait=5") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
}

void TestHeldPoll::appliedWait()
{
    QFETCH(QByteArray, value);
    QFETCH(int, wait);
    QCOMPARE(HeldPollHeaders::appliedWait(value), wait);
}

void TestHeldPoll::entityTag_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("tag");
    QTest::newRow("strong") << QByteArray("\"x17\"") << QByteArray("\"x17\"");
    QTest::newRow("weak") << QByteArray("W/\"x17\"") << QByteArray("W/\"x17\"");
    QTest::newRow("empty tag") << QByteArray("\"\"") << QByteArray("\"\"");
    QTest::newRow("blanks around") << QByteArray(" \"7\"\t") << QByteArray("\"7\"");
    QTest::newRow("bytes above 0x7F") << QByteArray("\"\xC3\xA9\"") << QByteArray("\"\xC3\xA9\"");
    QTest::newRow("unquoted") << QByteArray("x17") << QByteArray();
    QTest::newRow("open quote") << QByteArray("\"x17") << QByteArray();
    QTest::newRow("quote inside") << QByteArray("\"a\"b\"") << QByteArray();
    QTest::newRow("blank inside") << QByteArray("\"a b\"") << QByteArray();
    QTest::newRow("line break inside") << QByteArray("\"a\r\nX: y\"") << QByteArray();
    QTest::newRow("lower-case weak") << QByteArray("w/\"1\"") << QByteArray();
    QTest::newRow("two tags") << QByteArray("\"1\", \"2\"") << QByteArray();
    QTest::newRow("too long") << QByteArray("\"" + QByteArray(HeldPollHeaders::MaxTagSize, 'a')
        + "\"") << QByteArray();
    QTest::newRow("nothing") << QByteArray() << QByteArray();
}

void TestHeldPoll::entityTag()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, tag);
    const QByteArray read = HeldPollHeaders::entityTag(value);
    QCOMPARE(read, tag);
    QCOMPARE(read.isNull(), tag.isNull());
}

// ---- the loop ------------------------------------------------------------------------------

HeldPollLoop::Starter TestHeldPoll::starter()
{
    clock.start();
    return [this]() -> HeldPollJob* {
        launches.append(clock.elapsed());
        if (refuse)
            return nullptr;
        auto* job = new HeldPollJob(jobs.size() + 1, 25, &owner);
        jobs.append(job);
        if (failAtOnce)
            QTimer::singleShot(0, job, [job] { job->finishFailed(1); });
        return job;
    };
}

ServerConnection::HeaderList TestHeldPoll::granted(int seconds)
{
    return { { "Preference-Applied", HeldPollHeaders::preferWait(seconds) } };
}

void TestHeldPoll::nextPollLeavesFromInsideTheAnswer()
{
    jobs.clear();
    launches.clear();
    HeldPollLoop loop(starter());
    QSignalSpy grants(&loop, &HeldPollLoop::holdingGrantedChanged);
    loop.start();
    loop.start(); // already running: no second poll
    QCOMPARE(jobs.size(), 1);
    QVERIFY(loop.isPolling());
    QVERIFY(!loop.holdingGranted());

    QTest::qWait(HeldPollLoop::QuickAnswerMs + 20);
    jobs.last()->finishAnswered(granted());
    // The next poll is out before the answer's emission has returned.
    QCOMPARE(jobs.size(), 2);
    QVERIFY(loop.holdingGranted());
    QCOMPARE(grants.count(), 1);
    jobs.first()->finishAnswered(granted()); // a job ends once
    QCOMPARE(jobs.size(), 2);
}

void TestHeldPoll::answerWithoutGrantGoesQuiet()
{
    jobs.clear();
    launches.clear();
    HeldPollLoop loop(starter());
    QSignalSpy grants(&loop, &HeldPollLoop::holdingGrantedChanged);
    loop.start();
    QTest::qWait(HeldPollLoop::QuickAnswerMs + 20);
    jobs.last()->finishAnswered(granted());
    QVERIFY(loop.holdingGranted());

    // The server stopped granting (a restart into an older version, say).
    jobs.last()->finishAnswered({ { "ETag", "\"1\"" } });
    QVERIFY(!loop.holdingGranted());
    QVERIFY(!loop.isRunning());
    QCOMPARE(grants.count(), 2);
    QTest::qWait(HeldPollLoop::MaxSpacingMs / 10);
    QCOMPARE(jobs.size(), 2);

    // A failure says nothing about the grant.
    loop.start();
    QCOMPARE(jobs.size(), 3);
    jobs.last()->finishFailed(1);
    QVERIFY(!loop.holdingGranted());
    QVERIFY(loop.isRunning());
    loop.stop();
}

void TestHeldPoll::failuresAndRefusalsBackOff()
{
    jobs.clear();
    launches.clear();
    HeldPollLoop loop(starter());
    loop.setRetryDelays(40, 160);
    QSignalSpy failures(&loop, &HeldPollLoop::pollFailed);
    refuse = true; // nothing can be sent: no server known yet, say
    loop.start();
    QTRY_VERIFY_WITH_TIMEOUT(launches.size() >= 3, 2000);
    refuse = false;
    failAtOnce = true; // now every poll is sent and fails
    QTRY_VERIFY_WITH_TIMEOUT(launches.size() >= 6, 3000);
    failAtOnce = false;
    QCOMPARE(failures.at(0).at(0).toInt(), -1);
    QCOMPARE(failures.at(4).at(0).toInt(), 1);
    // 40, 80, 160, 160, 160: doubling up to the limit.
    const QList<int> delays { 40, 80, 160, 160, 160 };
    for (int i = 0; i < delays.size(); ++i) {
        const qint64 gap = launches.at(i + 1) - launches.at(i);
        // Coarse timers may fire up to 5% early.
        QVERIFY2(gap >= delays.at(i) * 94 / 100 && gap < delays.at(i) + 150,
            qPrintable(QStringLiteral("gap %1: %2 ms").arg(i).arg(gap)));
    }
    QCOMPARE(loop.retryDelayMs(), 160);

    // An answer starts the delays afresh.
    const int before = jobs.size();
    QTRY_VERIFY_WITH_TIMEOUT(jobs.size() > before, 2000);
    jobs.last()->finishAnswered(granted());
    QCOMPARE(loop.retryDelayMs(), 40);
    loop.stop();
}

// A server that grants but answers every poll at once (messages wait that nobody fetches) is
// not asked in a busy loop.
void TestHeldPoll::answersAtOnceAreSpaced()
{
    jobs.clear();
    launches.clear();
    HeldPollLoop loop(starter());
    loop.start();
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 1500) {
        if (!jobs.isEmpty() && jobs.last()
            && jobs.last()->outcome() == HeldPollJob::Outcome::Pending)
            jobs.last()->finishAnswered(granted());
        QTest::qWait(1);
    }
    // Three at once, then after 0.5 s and a further 1 s: five, where a busy loop makes
    // thousands.
    QVERIFY2(launches.size() >= HeldPollLoop::QuickAnswersBeforeSpacing + 1 && launches.size() <= 6,
        qPrintable(QString::number(launches.size())));
    qint64 longestGap = 0;
    for (int i = 1; i < launches.size(); ++i)
        longestGap = qMax(longestGap, launches.at(i) - launches.at(i - 1));
    QVERIFY(longestGap >= HeldPollLoop::FirstSpacingMs * 94 / 100); // timers may be 5% early

    // One held poll ends the spacing.
    const int before = launches.size();
    QTRY_VERIFY_WITH_TIMEOUT(launches.size() > before, 3000);
    QTest::qWait(HeldPollLoop::QuickAnswerMs + 20);
    jobs.last()->finishAnswered(granted());
    QCOMPARE(launches.size(), before + 2);
    jobs.last()->finishAnswered(granted());
    QCOMPARE(launches.size(), before + 3);
    loop.stop();
}

// A busy conversation: every answer comes at once because something new is there each time.
// That is news, not a server answering in vain, and must not be spaced: a message sent 100 ms
// after the last one otherwise waited seconds.
void TestHeldPoll::newsAtOnceIsNotSpaced_data()
{
    QTest::addColumn<bool>("sayDifferent"); // each answer's digest differs from the last
    QTest::addColumn<bool>("reportNews"); // the caller reports progress after each answer
    QTest::newRow("each answer says something new") << true << false;
    QTest::newRow("the same list, but each fetch brings messages") << false << true;
}

void TestHeldPoll::newsAtOnceIsNotSpaced()
{
    QFETCH(bool, sayDifferent);
    QFETCH(bool, reportNews);
    jobs.clear();
    launches.clear();
    HeldPollLoop loop(starter());
    loop.start();
    const int answers = 4 * HeldPollLoop::QuickAnswersBeforeSpacing;
    for (int i = 0; i < answers; ++i) {
        QVERIFY(!jobs.isEmpty() && jobs.last());
        QPointer<HeldPollJob> job = jobs.last();
        job->setAnswerDigest(sayDifferent ? QByteArray::number(i) : QByteArray("<10001>"));
        job->finishAnswered(granted());
        if (reportNews)
            loop.noteNews();
        // The next poll is out at once, from inside the answer or from noteNews().
        QCOMPARE(launches.size(), i + 2);
    }
    // The same answer again and again, with nothing fetched, is spaced as before (the first
    // of them still differs from the news before it).
    for (int i = 0; i <= HeldPollLoop::QuickAnswersBeforeSpacing; ++i) {
        jobs.last()->setAnswerDigest(QByteArray("same"));
        jobs.last()->finishAnswered(granted());
    }
    const int spaced = launches.size();
    QVERIFY(jobs.last()->outcome() != HeldPollJob::Outcome::Pending); // no poll is out
    QTest::qWait(HeldPollLoop::FirstSpacingMs / 2);
    QCOMPARE(launches.size(), spaced);
    // News ends the spacing at once.
    loop.noteNews();
    QCOMPARE(launches.size(), spaced + 1);
    loop.stop();
}

void TestHeldPoll::stopAndRestartAroundAPoll()
{
    jobs.clear();
    launches.clear();
    {
        HeldPollLoop loop(starter());
        loop.start();
        loop.stop();
        QVERIFY(loop.isPolling()); // a poll out cannot be called back
        QTest::qWait(HeldPollLoop::QuickAnswerMs + 20);
        jobs.last()->finishAnswered(granted());
        QCOMPARE(jobs.size(), 1);
        QVERIFY(!loop.isPolling());

        // Restarted while a poll is out: it goes on from that poll's answer, not beside it.
        loop.start();
        QCOMPARE(jobs.size(), 2);
        loop.stop();
        loop.start();
        QCOMPARE(jobs.size(), 2);
        QTest::qWait(HeldPollLoop::QuickAnswerMs + 20);
        jobs.last()->finishAnswered(granted());
        QCOMPARE(jobs.size(), 3);

        // A failure's retry is called off by stop().
        jobs.last()->finishFailed(1);
        loop.stop();
        QTest::qWait(HeldPollLoop::FirstRetryMs + 100);
        QCOMPARE(jobs.size(), 3);
        loop.start();
        QCOMPARE(jobs.size(), 4);
    }
    // The loop is gone while its poll is out: the job still ends, with nobody to call.
    QVERIFY(jobs.last());
    jobs.last()->finishAnswered(granted());
    QCOMPARE(jobs.size(), 4);
    QTRY_VERIFY(jobs.last().isNull()); // and deletes itself
}

// A caller that reacts to "not granted" by starting the loop again (to ask once more) gets one
// poll, not a loop that believes it is stopped while a poll is out.
void TestHeldPoll::receiverMayRestartTheLoop()
{
    jobs.clear();
    launches.clear();
    HeldPollLoop loop(starter());
    loop.start();
    QTest::qWait(HeldPollLoop::QuickAnswerMs + 20);
    jobs.last()->finishAnswered(granted());
    bool restarted = false;
    connect(&loop, &HeldPollLoop::holdingGrantedChanged, this, [&](bool now) {
        if (!now && !restarted) {
            restarted = true;
            loop.start();
        }
    });
    jobs.last()->finishAnswered({});
    QVERIFY(restarted);
    QVERIFY(loop.isRunning());
    QVERIFY(loop.isPolling());
    QCOMPARE(jobs.size(), 3);
    loop.stop();
}

// The starter may wait in a nested event loop (server discovery), where anything may run,
// including a stop() and start() of this loop: still one poll out, and it is followed.
void TestHeldPoll::startFromInsideTheStarterSendsOnePoll()
{
    jobs.clear();
    launches.clear();
    HeldPollLoop* self = nullptr;
    int calls = 0;
    const HeldPollLoop::Starter plain = starter();
    HeldPollLoop loop([&]() -> HeldPollJob* {
        if (++calls == 1) {
            self->stop();
            self->start();
        }
        return plain();
    });
    self = &loop;
    loop.start();
    QCOMPARE(jobs.size(), 1);
    QVERIFY(loop.isRunning());
    QVERIFY(loop.isPolling());
    QTest::qWait(HeldPollLoop::QuickAnswerMs + 20);
    jobs.last()->finishAnswered(granted());
    QCOMPARE(jobs.size(), 2);
    loop.stop();
}

QTEST_GUILESS_MAIN(TestHeldPoll)
#include "tst_heldpoll.moc"
