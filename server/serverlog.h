#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// One line per event on stderr, never with secrets: keys, password verifiers and session
// IDs are shown at most as a short prefix.
//
// A client can make the server log as fast as it sends, so lines are rate-limited: a line
// identical to one written less than repeatWindowMs ago is only counted, and comes out once
// more with "(repeated K times)" when it recurs after the window or at flushRepeats(); and
// beyond a budget of lines per second (distinct lines that a flood varies), lines are
// dropped and their number reported when the budget allows again.
namespace ServerLog {

void error(const QString& message);
void info(const QString& message);

// Silences the log (tests and fuzzers that provoke errors on purpose).
void setQuiet(bool quiet);

struct Limits {
    qint64 repeatWindowMs = 10 * 1000;
    int linesPerSecond = 20; // sustained rate of distinct lines
    int burstLines = 200; // written at once before the rate applies
};
void setLimits(const Limits& limits);

// Writes the counts of repeated lines whose window has passed. Called now and then.
void flushRepeats();

// For tests: where lines go (default stderr) and what time it is (ms); empty restores.
void setSinkForTesting(std::function<void(const QByteArray& line)> sink);
void setClockForTesting(std::function<qint64()> clock);

// The first bytes of a session ID in hex, enough to tell sessions apart in a log.
QString idPrefix(const QByteArray& sessionID);
// An account ID shown only by its first characters.
QString accountPrefix(const QString& accountID);

} // namespace ServerLog
