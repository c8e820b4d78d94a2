// The about window: the version the build declares, the library versions, the data
// directory (shown as text whatever it contains), the licence and the credits.

#include "config/appconfig.h"
#include "parloxresources.h"
#include "ui/common/appservices.h"
#include "ui/dialogs/aboutwindow.h"

#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <openssl/crypto.h>

#include <memory>

class TestAboutWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir scratch;
    std::unique_ptr<AppServices> services;

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        parloxInitResources();
        services = std::make_unique<AppServices>();
    }
    void cleanupTestCase() { services.reset(); }

    void showsWhatItRunsOn()
    {
        // A data directory whose name looks like markup must come out as these characters.
        const QString dataDir = scratch.filePath(QStringLiteral("<img src=\"/dev/zero\">&amp;"));
        QVERIFY(QDir().mkpath(dataDir));
        globalConfig->setRecordPath(dataDir);

        AboutWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!window.grab().isNull());

        QCOMPARE(AboutWindow::version(), QStringLiteral(BUILD_VERSION));
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("labelVersion"))->text(),
            QStringLiteral("Version " BUILD_VERSION));
        QCOMPARE(window.windowTitle(), QStringLiteral("About Parlox"));

        const QString text =
            window.findChild<QTextBrowser*>(QStringLiteral("textAbout"))->toPlainText();
        const QStringList expected { QStringLiteral("Parlox " BUILD_VERSION),
            QStringLiteral("Qt ") + QString::fromLatin1(qVersion()),
            QStringLiteral("built with " QT_VERSION_STR),
            QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)), dataDir,
            QStringLiteral("GPL-3.0-or-later"), QStringLiteral("CC-BY 4.0") };
        for (const QString& part : expected)
            QVERIFY2(text.contains(part), qPrintable(part));

        // The icon theme's credits come from the bundle, whatever they say.
        QFile credits(QStringLiteral(":/Legal/icons.txt"));
        QVERIFY(credits.open(QIODevice::ReadOnly));
        QVERIFY(text.contains(QString::fromUtf8(credits.readAll()).trimmed()));
        globalConfig->setRecordPath(QString());
    }
};

QTEST_MAIN(TestAboutWindow)
#include "tst_aboutwindow.moc"
