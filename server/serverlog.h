#pragma once

#include <QByteArray>
#include <QString>

// One line per event on stderr, never with secrets: keys, password verifiers and session
// IDs are shown at most as a short prefix.
namespace ServerLog {

void error(const QString& message);
void info(const QString& message);

// Silences the log (tests and fuzzers that provoke errors on purpose).
void setQuiet(bool quiet);

// The first bytes of a session ID in hex, enough to tell sessions apart in a log.
QString idPrefix(const QByteArray& sessionID);
// An account ID shown only by its first characters.
QString accountPrefix(const QString& accountID);

} // namespace ServerLog
