#pragma once

#include <QString>

// Splits the "root_server" setting ("host,port") the way the log-in window applies it: at
// every ",", keeping empty parts. With at least two parts it sets *host to part 0 and *port to
// part 1 read as a decimal integer (0 when it is not one) and returns true; otherwise it
// returns false and leaves both unchanged. An empty host is passed on as it is: the
// transport refuses it.
bool splitRootServer(const QString& setting, QString* host, int* port);
