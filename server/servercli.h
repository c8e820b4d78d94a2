#pragma once

#include <QStringList>

class QHostAddress;

// The command line of parlox-server:
//   serve --db PATH [--listen ADDR:PORT] [--public-name HOST:PORT] [limits]
//   user add ID --db PATH       password from stdin, or prompted without echo on a terminal
//   user passwd ID --db PATH
//   demo-seed --db PATH
// Returns the process exit code: 0 success, 1 failure, 2 usage error.
namespace ServerCli {

int run(const QStringList& arguments);

// The demo accounts that demo-seed creates: ID and password (documented demo credentials).
struct DemoAccount {
    const char* id;
    const char* password;
    const char* offlineMessage;
};
QList<DemoAccount> demoAccounts();

// Parses "127.0.0.1:8080", "[::1]:8080", "localhost:0". False on anything else.
bool parseListen(const QString& text, QHostAddress* address, quint16* port);

} // namespace ServerCli
