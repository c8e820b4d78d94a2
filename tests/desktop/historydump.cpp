// Prints the conversation list of a user data directory ("session.dat") one line per item,
// with every byte string in Base64 so that a shell script can compare them exactly:
//   conversation <peer> <open 0|1> <draft>
//   record <peer> <record ID> <sender> <type> <content>
// Exit status 0 when the file was read completely, 1 when it could not be read, 2 on usage.

#include "storage/usersession.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QTextStream err(stderr);
    if (args.size() != 2) {
        err << "usage: parlox-history-dump USER-DATA-DIRECTORY\n";
        return 2;
    }
    const QString dir = args.at(1);
    if (!QFileInfo::exists(dir + QStringLiteral("/session.dat"))) {
        err << "no session.dat in " << dir << '\n';
        return 1;
    }
    UserSession sessions;
    if (!sessions.loadSessions(dir)) {
        err << "session.dat in " << dir << " cannot be read\n";
        return 1;
    }
    QTextStream out(stdout);
    const auto b64 = [](const QByteArray& bytes) {
        // An empty string still needs a field of its own.
        return bytes.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(bytes.toBase64());
    };
    for (const QString& peer : sessions.sessionIDs()) {
        const UserSessionEntry& entry = sessions.getSession(peer);
        out << "conversation " << peer << ' ' << (entry.open ? 1 : 0) << ' ' << b64(entry.draft)
            << '\n';
        for (const MessageRecord& record : entry.messages.allRecords()) {
            out << "record " << peer << ' ' << record.ID << ' ' << record.sender << ' '
                << record.type << ' ' << b64(record.content) << '\n';
        }
    }
    return 0;
}
