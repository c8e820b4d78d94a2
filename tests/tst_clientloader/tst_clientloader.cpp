/*
 * Checks how the program gets its client from a shared module at run time. The failure cases give
 * the loader a path that cannot work and look at the error text it keeps, then ask again to see
 * that the first answer stands. Another case loads the real module and drives its backend through
 * a setting and a refused log-in. The last reads the program's own dynamic section, so that the
 * libraries meant to come with the module do not creep into its link line.
 */
#include "clientloader.h"
#include "config/appconfig.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QtTest>

class TestClientLoader : public QObject {
    Q_OBJECT
private slots:
    void failures_data();
    void failures();
    void failureIsShownOnce();
    void moduleBuildsWorkingBackend();
    void programLeavesClientLibrariesToModule_data();
    void programLeavesClientLibrariesToModule();
};

void TestClientLoader::failures_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << QStringLiteral("/nonexistent/parlox-client.so")
                                  << QStringLiteral("/nonexistent/parlox-client.so");
    // An existing file that must still fail to load. Its wording is left open: every string
    // contains the empty one, so this row only requires that some error text is set.
    QTest::newRow("not a library") << QStringLiteral(PARLOX_PROGRAM) << QString();
    QTest::newRow("library without the entry")
        << QStringLiteral(NO_ENTRY_MODULE) << QStringLiteral("parlox_create_client");
}

void TestClientLoader::failures()
{
    QFETCH(QString, module);
    QFETCH(QString, reason);
    ClientLoader loader(module);
    QVERIFY(!loader.load());
    QVERIFY(!loader.errorString().isEmpty());
    QVERIFY2(loader.errorString().contains(reason), qPrintable(loader.errorString()));
    // Not tried again: the same answer, no new attempt.
    const QString first = loader.errorString();
    QVERIFY(!loader.load());
    QCOMPARE(loader.errorString(), first);
}

void TestClientLoader::failureIsShownOnce()
{
    QStringList texts;
    QTimer closer;
    // A modal box runs its own event loop inside loadOrQuit(), which returns only once the box
    // closes. The timer fires in that loop, notes the text and closes the box; without it the test
    // would hang.
    connect(&closer, &QTimer::timeout, this, [&texts] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            texts << box->text();
            box->done(QMessageBox::Ok);
        }
    });
    closer.start(20);
    const QString module = QStringLiteral("/nonexistent/parlox-client.so");
    ClientLoader loader(module);
    QVERIFY(!loader.loadOrQuit(nullptr));
    QVERIFY(!loader.loadOrQuit(nullptr));
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().contains(module), qPrintable(texts.first()));
}

void TestClientLoader::moduleBuildsWorkingBackend()
{
    ClientLoader loader(QStringLiteral(CLIENT_MODULE));
    LoginBackend* backend = loader.load();
    QVERIFY2(backend, qPrintable(loader.errorString()));
    QCOMPARE(loader.load(), backend);
    QVERIFY(!backend->mainWindow());
    // The module's settings are the program's: what it stores, the program reads.
    backend->setLastUser(QStringLiteral("4242"));
    backend->setRootServer(QStringLiteral("example.org,8081"));
    QCOMPARE(AppConfig().lastUser(), QStringLiteral("4242"));
    QCOMPARE(backend->rootServer(), QStringLiteral("example.org,8081"));
    // Its log-in reports arrive through the handler, also a refusal made on the spot.
    QList<LoginBackend::VerifyError> reports;
    backend->setVerifyHandler([&reports](LoginBackend::VerifyError e) { reports << e; });
    backend->verify(QStringLiteral("not an ID"), QStringLiteral("pw"));
    QTRY_COMPARE(reports.size(), 1);
    QCOMPARE(reports.first(), VerifyOutcome::IncorrectIDFormat);
    // The handler holds a reference to reports, which is destroyed before the loader declared
    // above it, so it is taken out first.
    backend->setVerifyHandler({});
}

void TestClientLoader::programLeavesClientLibrariesToModule_data()
{
    QTest::addColumn<QString>("library");
    for (const char* name : { "libQt5Network", "libQt5DBus", "libQt5Sql", "libcrypto", "libssl" })
        QTest::newRow(name) << QString::fromLatin1(name);
}

// What the program links is loaded and bound before its first window; the libraries only the
// logged-in client needs come with the module, after the log-in window is shown.
void TestClientLoader::programLeavesClientLibrariesToModule()
{
    QFETCH(QString, library);
    QProcess readelf;
    readelf.start(
        QStringLiteral("readelf"), { QStringLiteral("-d"), QStringLiteral(PARLOX_PROGRAM) });
    if (!readelf.waitForFinished(10000) || readelf.exitCode() != 0)
        QSKIP("readelf is not available");
    const QString dynamic = QString::fromLocal8Bit(readelf.readAllStandardOutput());
    // Proves the output really is the library list; otherwise empty output would pass the check
    // below.
    QVERIFY(dynamic.contains(QLatin1String("[libQt5Widgets.so.5]")));
    // The bracket ties the match to the start of a name and leaves the version open: "[libssl"
    // matches "[libssl.so.3]" as well.
    QVERIFY2(!dynamic.contains(QLatin1Char('[') + library), qPrintable(dynamic));
}

QTEST_MAIN(TestClientLoader)
#include "tst_clientloader.moc"
