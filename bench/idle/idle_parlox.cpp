// The client as a person starts it: the program's own entry, the log-in window filled in and
// its button pressed. Says "ready" on standard output once the main window is shown, then
// runs until it is terminated (SIGTERM runs the exit sequence).
//
//   idle_parlox HOST:PORT ID PASSWORD
//   idle_parlox --history ID PEER COUNT   writes a history of COUNT messages with PEER into
//                                         ID's data directory, the conversation left open
//   idle_parlox --friends DB ID COUNT     adds the account ID (password "pw" + ID) to the
//                                         server's SQLite database DB with COUNT friends,
//                                         the accounts ID+1 .. ID+COUNT
#include "clientbackend.h"
#include "config/appconfig.h"
#include "crypto/encryptor.h"
#include "entry.h"
#include "loginwindow.h"
#include "server/sqlitestore.h"
#include "storage/usersession.h"
#include "ui/common/appservices.h"
#include "ui/mainwindow/mainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

int makeHistory(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString id = QString::fromLatin1(argv[2]);
    const QString peer = QString::fromLatin1(argv[3]);
    const int count = std::atoi(argv[4]);
    AppConfig config;
    const QString dir = config.userDir(id);
    if (dir.isEmpty())
        return 2;
    UserSession sessions;
    sessions.addSession(peer);
    UserSessionEntry& entry = sessions.getSession(peer);
    entry.open = true;
    // A conversation of short lines as people write them, one a minute, both ways.
    QDateTime time = QDateTime::currentDateTime().addSecs(-60LL * count);
    for (int i = 0; i < count; ++i) {
        MessageRecord record;
        record.sender = i % 2 ? id : peer;
        record.time = time.addSecs(60LL * i);
        record.content = QStringLiteral("Message %1: shall we meet at the usual place around %2?")
                             .arg(i)
                             .arg(i % 24)
                             .toUtf8();
        if (!entry.messages.addRecord(record))
            return 2;
    }
    if (!sessions.saveSessions(dir))
        return 2;
    std::printf("%s\n", qPrintable(QDir(dir).absoluteFilePath(QStringLiteral("session.dat"))));
    return 0;
}

AccountRecord benchAccount(const QString& id)
{
    AccountRecord account;
    account.id = id;
    account.verifier = Encryptor::sha256(QByteArray("pw") + id.toLatin1());
    account.storageKey = Encryptor::randomBytes(16);
    account.created = QDateTime::currentMSecsSinceEpoch();
    return account;
}

int makeFriends(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString db = QString::fromLocal8Bit(argv[2]);
    const qint64 id = QByteArray(argv[3]).toLongLong();
    const int count = std::atoi(argv[4]);
    SqliteStore store;
    if (!store.open(db))
        return 2;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Transaction t(&store);
    bool ok = t.isActive() && store.createAccount(benchAccount(QString::number(id)));
    for (qint64 peer = id + 1; ok && peer <= id + count; ++peer)
        ok = store.createAccount(benchAccount(QString::number(peer)))
            && store.addFriendship(QString::number(id), QString::number(peer), now);
    if (!ok || !t.commit()) {
        std::fprintf(stderr, "cannot add the friends: %s\n", qPrintable(store.lastError()));
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 5 && qstrcmp(argv[1], "--history") == 0)
        return makeHistory(argc, argv);
    if (argc == 5 && qstrcmp(argv[1], "--friends") == 0)
        return makeFriends(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: idle_parlox HOST:PORT ID PASSWORD\n");
        return 2;
    }
    const QString root = QString::fromLatin1(argv[1]);
    const QString id = QString::fromLatin1(argv[2]);
    const QString password = QString::fromLatin1(argv[3]);
    return runParlox(
        argc, argv,
        [root, id, password](QWidget* window) {
            auto* login = static_cast<LoginWindow*>(window);
            // The setting keeps host and port apart with a comma.
            QString setting = root;
            setting[setting.lastIndexOf(QLatin1Char(':'))] = QLatin1Char(',');
            login->backend()->setRootServer(setting);
            login->findChild<QLineEdit*>(QStringLiteral("textID"))->setText(id);
            login->findChild<QLineEdit*>(QStringLiteral("textPassword"))->setText(password);
            // Pressed from the event loop: a failed log-in's box must not stop the watch below.
            QTimer::singleShot(0, login, [login] {
                login->findChild<QPushButton*>(QStringLiteral("buttonLogin"))->click();
            });
            // Watch for the main window; the watch ends with it, so it costs nothing later.
            auto* watch = new QTimer(login);
            auto* waited = new QElapsedTimer;
            waited->start();
            QObject::connect(watch, &QTimer::timeout, login, [login, watch, waited] {
                QWidget* main = login->mainWindow();
                if (!main || !main->isVisible()) {
                    if (waited->elapsed() > 20000) {
                        // Say why, for whoever runs the benchmark: the windows shown instead.
                        for (QWidget* w : QApplication::topLevelWidgets()) {
                            if (!w->isVisible())
                                continue;
                            const auto* box = qobject_cast<QMessageBox*>(w);
                            std::fprintf(stderr, "shown: %s %s\n", qPrintable(w->windowTitle()),
                                box ? qPrintable(box->text()) : "");
                        }
                        QCoreApplication::exit(3);
                    }
                    return;
                }
                delete waited;
                watch->stop();
                watch->deleteLater();
                std::printf("ready\n");
                std::fflush(stdout);
            });
            watch->start(50);
        },
        &ClientBackend::createForProgram);
}
