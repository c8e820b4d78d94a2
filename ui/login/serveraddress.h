#pragma once

#include <QString>

// The root-server setting is one string, the host and the decimal port joined by ",".
// These helpers hold the rules for reading and writing it, away from the widgets.
namespace ServerAddress {

// The default root server: the deployment's host, on port 80.
QString defaultHost();
constexpr int DefaultPort = 80;

// A host is usable when it is non-empty after trimming and holds no "," (which would split
// the stored setting) and no whitespace inside.
bool isValidHost(const QString& host);
// The port typed into a field: decimal digits only (surrounding blanks allowed), 1-65535.
// Returns 0 for anything else.
int parsePort(const QString& text);

// For a log-in: the host and port to hand to the transport, split at "," keeping empty
// parts. False when the setting has fewer than two parts (the transport then keeps its
// root server). The port is 0 when its part is not a number.
bool forLogin(const QString& setting, QString* host, int* port);

// For the settings dialog: the host and port stored in the setting, split at "," dropping
// empty parts. A missing part leaves the value passed in unchanged.
void forDialog(const QString& setting, QString* host, int* port);

// The setting written back by the settings dialog.
QString join(const QString& host, int port);

} // namespace ServerAddress
