#pragma once

#include <QStringList>

class QHostAddress;

// The command line of parlox-server:
//   serve [--config FILE] --db PATH [--listen ADDR:PORT] [--public-name HOST:PORT] [limits]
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

// The settings file of "serve --config FILE": one "name = value" per line, the names of the
// long options of serve ("reuse-port = yes" for the one without a value), "#" starts a
// comment line. Gives the settings as "--name=value" arguments, in file order. False with a
// message naming the line on anything else: an unknown or repeated name, a line without "=".
bool readSettingsFile(const QString& path, QStringList* arguments, QString* error);

// The names a settings file may use: the long options of serve except --config itself.
QStringList settingNames();

// Tells the service manager about the state of the service (sd_notify protocol: a datagram
// to the socket named by NOTIFY_SOCKET, e.g. "READY=1"). Does nothing outside a service.
void notifyServiceManager(const QByteArray& state);

} // namespace ServerCli
