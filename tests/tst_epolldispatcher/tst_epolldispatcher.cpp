// The server's epoll event loop under what Qt's own loop guarantees: timers in order and not
// early, zero timers that do not starve the rest, sockets whose notifiers come and go, and
// wake-ups from other threads.

#include "server/epolldispatcher.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

// Runs the event loop of the main thread on EpollEventDispatcher and checks it through ordinary Qt
// timers, sockets, queued calls and deferred deletes. main() installs the dispatcher, and the
// first test confirms it is the active one, since the others would also run on Qt's default loop.
// The tests share no state: each builds its own objects and spins a local QEventLoop, or Qt Test's
// waiting helpers, until a result or a time limit ends the wait.
class TestEpollDispatcher : public QObject {
    Q_OBJECT

private slots:
    void isInstalled();
    void timersFireInOrderNotEarly();
    void zeroTimerLetsOthersRun();
    void timerStoppedInItsOwnTimeout();
    void socketsExchangeMegabytes();
    void wokenFromAnotherThread();
    void deferredDeleteInNestedLoop();
};

void TestEpollDispatcher::isInstalled()
{
    QVERIFY(qobject_cast<EpollEventDispatcher*>(QCoreApplication::eventDispatcher()));
}

void TestEpollDispatcher::timersFireInOrderNotEarly()
{
    QList<int> order;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> at;
    QEventLoop loop;
    // Armed out of order, so a dispatcher that fires timers in order of registration gives 60, 20,
    // 40, 0 and fails the comparison.
    for (int ms : { 60, 20, 40, 0 }) {
        QTimer::singleShot(ms, Qt::PreciseTimer, &loop, [&, ms] {
            order.append(ms);
            at.append(clock.elapsed());
            if (order.size() == 4)
                loop.quit();
        });
    }
    // If a timer never fires, this ends the loop and the comparison reports the short list instead
    // of the test hanging.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    QCOMPARE(order, QList<int>({ 0, 20, 40, 60 }));
    for (int i = 0; i < 4; ++i)
        QVERIFY2(at.at(i) >= order.at(i), qPrintable(QString::number(at.at(i))));
}

void TestEpollDispatcher::zeroTimerLetsOthersRun()
{
    int spins = 0;
    bool posted = false;
    QTimer spinner;
    spinner.setInterval(0);
    QObject::connect(&spinner, &QTimer::timeout, [&spins] { ++spins; });
    spinner.start();
    QEventLoop loop;
    QMetaObject::invokeMethod(
        &loop, [&posted] { posted = true; }, Qt::QueuedConnection);
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    // Tells starvation from success by the exit code: the 50 ms timer quits with 0, this one with
    // 1.
    QTimer::singleShot(5000, &loop, [&loop] { loop.exit(1); });
    QCOMPARE(loop.exec(), 0);
    QVERIFY(posted);
    QVERIFY(spins > 1);
}

void TestEpollDispatcher::timerStoppedInItsOwnTimeout()
{
    int fired = 0;
    QTimer timer;
    timer.setInterval(5);
    // The first timeout leaves the timer running, as start() follows stop(). The second stops it
    // after the restart, so the count stays at 2 although 100 ms leaves room for many more
    // timeouts.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++fired;
        timer.stop();
        timer.start(5); // and started again from inside: once more, then stopped for good
        if (fired == 2)
            timer.stop();
    });
    timer.start();
    QTest::qWait(100);
    QCOMPARE(fired, 2);
    QVERIFY(!timer.isActive());
}

void TestEpollDispatcher::socketsExchangeMegabytes()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QPointer<QTcpSocket> accepted;
    QByteArray echoed;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        accepted = server.nextPendingConnection();
        QObject::connect(
            accepted, &QTcpSocket::readyRead, [&] { accepted->write(accepted->readAll()); });
    });
    QTcpSocket client;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { echoed += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    // 4 << 20 is 4194304 bytes, sent and echoed in many pieces. The content is compared as well as
    // the size, because reordered pieces would still add up to the right length.
    QByteArray data(4 << 20, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    client.write(data);
    QTRY_COMPARE_WITH_TIMEOUT(echoed.size(), data.size(), 10000);
    QVERIFY(echoed == data);
    // The peer going away is seen too.
    QSignalSpy gone(accepted.data(), &QTcpSocket::disconnected);
    client.disconnectFromHost();
    QVERIFY(gone.wait(5000));
}

void TestEpollDispatcher::wokenFromAnotherThread()
{
    QEventLoop loop;
    QThread thread;
    QElapsedTimer clock;
    // With no context object the lambda runs in the thread that emits started(), the new one, so
    // the sleep does not block the main loop.
    QObject::connect(&thread, &QThread::started, [&loop] {
        QThread::msleep(50);
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.exit(7); }, Qt::QueuedConnection);
    });
    clock.start();
    thread.start();
    // Nothing else is due: only the post can end this wait.
    const int code = loop.exec();
    // The thread is still in its own event loop, and a QThread must have finished before it is
    // destroyed.
    thread.quit();
    thread.wait();
    QCOMPARE(code, 7);
    QVERIFY(clock.elapsed() < 2000);
}

void TestEpollDispatcher::deferredDeleteInNestedLoop()
{
    QPointer<QObject> object = new QObject;
    QEventLoop outer;
    QTimer::singleShot(0, &outer, [&] {
        object->deleteLater();
        QEventLoop inner;
        QTimer::singleShot(20, &inner, &QEventLoop::quit);
        inner.exec();
        // Posted from the outer loop's turn: it waits for that loop, as Qt's loops do.
        QVERIFY(object);
        // Gives the outer loop 20 ms more to carry out the delete before it quits.
        QTimer::singleShot(20, &outer, &QEventLoop::quit);
    });
    outer.exec();
    QVERIFY(!object);
}

int main(int argc, char** argv)
{
    // Must come before the application object, which otherwise creates Qt's default dispatcher.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
