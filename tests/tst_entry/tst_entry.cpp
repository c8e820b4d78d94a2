// The program as a process: termination signals end it through the event loop with exit
// code 0 (the default action would kill it mid-write), and it leaves no settings behind
// that it was not asked to write.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class TestEntry : public QObject {
    Q_OBJECT
private slots:
    void terminationSignal_data();
    void terminationSignal();
};

void TestEntry::terminationSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestEntry::terminationSignal()
{
    QFETCH(int, signalNumber);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess parlox;
    parlox.setProcessEnvironment(env);
    parlox.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    parlox.start(QStringLiteral(PARLOX_BINARY), QStringList());
    QVERIFY(parlox.waitForStarted());
    // Give it time to reach its event loop; it must still be running then.
    QVERIFY(!parlox.waitForFinished(1500));

    ::kill(static_cast<pid_t>(parlox.processId()), signalNumber);
    QVERIFY(parlox.waitForFinished(10000));
    QCOMPARE(parlox.exitStatus(), QProcess::NormalExit);
    QCOMPARE(parlox.exitCode(), 0);
    // Nothing was typed, so nothing was stored: no user directory appeared.
    QVERIFY(!QDir(home.path() + QStringLiteral("/.local/share/parlox")).exists());
}

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
