// Unread counts as the window drives them: what arrives for a conversation nobody is reading
// is counted, what arrives while it is read is not, reading clears, closing does not, and the
// counts come back after a restart (or are dropped when their file is damaged).
#include "ui/chatsession/unreadcounts.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestUnreadCounts : public QObject {
    Q_OBJECT
private slots:
    void scripts_data();
    void scripts();
    void damagedFile_data();
    void damagedFile();
};

void TestUnreadCounts::scripts_data()
{
    // Steps, separated by spaces: "+P:n" n messages from P arrive; "read:P" P is shown in the
    // active window ("read:" nobody: another window is active, or no tab); "restart" a new
    // run reads the counts from the file.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("counts"); // "P=n" for every peer with a count, sorted
    QTest::addColumn<int>("total");

    QTest::newRow("background tab") << QStringLiteral("read:A +B:2 +B:1") << "B=3" << 3;
    QTest::newRow("current tab, window active") << QStringLiteral("read:B +B:2") << "" << 0;
    QTest::newRow("current tab, window inactive, then activated")
        << QStringLiteral("read: +B:2 read:B") << "" << 0;
    QTest::newRow("current tab, window inactive")
        << QStringLiteral("read:B read: +B:2") << "B=2" << 2;
    QTest::newRow("switching to the tab")
        << QStringLiteral("read:A +B:1 +C:4 read:B") << "C=4" << 4;
    QTest::newRow("tab closed unread") << QStringLiteral("read:A +B:2 read:A") << "B=2" << 2;
    QTest::newRow("restart keeps them") << QStringLiteral("+B:2 +C:1 restart") << "B=2 C=1" << 3;
    QTest::newRow("read before the restart")
        << QStringLiteral("+B:2 +C:1 read:B restart") << "C=1" << 1;
    QTest::newRow("nothing arrived") << QStringLiteral("+B:0 restart") << "" << 0;
}

void TestUnreadCounts::scripts()
{
    QFETCH(QString, steps);
    QFETCH(QString, counts);
    QFETCH(int, total);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("unread.txt"));
    auto unread = std::make_unique<UnreadCounts>();
    unread->load(path);
    // The last count each peer was announced with must be what it has.
    QHash<QString, int> announced;
    const auto follow = [&announced](UnreadCounts* counts) {
        QObject::connect(counts, &UnreadCounts::changed,
            [&announced](const QString& peer, int count) { announced.insert(peer, count); });
    };
    follow(unread.get());

    for (const QString& step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (step == QLatin1String("restart")) {
            announced.clear();
            unread = std::make_unique<UnreadCounts>();
            follow(unread.get());
            unread->load(path);
        } else if (step.startsWith(QLatin1String("read:"))) {
            unread->setReading(step.mid(5));
        } else {
            const QStringList parts = step.mid(1).split(QLatin1Char(':'));
            unread->add(parts.at(0), parts.at(1).toInt());
        }
    }

    QStringList shown;
    QStringList peers = unread->peers();
    peers.sort();
    for (const QString& peer : qAsConst(peers)) {
        shown << QStringLiteral("%1=%2").arg(peer).arg(unread->count(peer));
        QCOMPARE(announced.value(peer), unread->count(peer));
    }
    QCOMPARE(shown.join(QLatin1Char(' ')), counts);
    QCOMPARE(unread->total(), total);
    for (auto it = announced.cbegin(); it != announced.cend(); ++it)
        QCOMPARE(it.value(), unread->count(it.key()));
}

void TestUnreadCounts::damagedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("counts");
    QTest::newRow("good") << QByteArray("42 3\n7 1\n") << "42=3 7=1";
    QTest::newRow("junk lines skipped")
        << QByteArray("42 3\nnonsense\n7 x\n9 -2\n 8 2 \n") << "42=3 8=2";
    QTest::newRow("binary") << QByteArray("\0\xff\x01 \n", 5) << "";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestUnreadCounts::damagedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, counts);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("unread.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    UnreadCounts unread;
    QSignalSpy changed(&unread, &UnreadCounts::changed);
    unread.load(path);
    QStringList peers = unread.peers();
    peers.sort();
    QStringList shown;
    for (const QString& peer : qAsConst(peers))
        shown << QStringLiteral("%1=%2").arg(peer).arg(unread.count(peer));
    QCOMPARE(shown.join(QLatin1Char(' ')), counts);
    // Every count read is announced, so a view built before the load shows it.
    QCOMPARE(changed.count(), peers.size());
}

QTEST_GUILESS_MAIN(TestUnreadCounts)
#include "tst_unreadcounts.moc"
