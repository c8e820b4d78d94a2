/*
 * Writes log lines to stderr, or to a sink set for tests, and holds back lines that repeat or come
 * too fast. error() and info() both go through writeLine(), which first looks for the same level
 * and text inside the repeat window, then asks takeToken() for room in the line budget, and only
 * then emits. All calls share one process-wide State, which has no lock of its own. Counts of
 * held-back repeats come out with the next such line after the window, or through flushRepeats().
 */
#include "server/serverlog.h"

#include <QDateTime>
#include <QHash>

#include <cstdio>

namespace {

struct Repeat {
    qint64 written = 0; // when the line last came out
    int suppressed = 0; // identical lines since then
};

struct State {
    bool quiet = false;
    ServerLog::Limits limits;
    std::function<void(const QByteArray&)> sink;
    std::function<qint64()> clock;
    QHash<QByteArray, Repeat> repeats; // by level and text
    double tokens = -1; // budget of lines; -1: not started
    qint64 tokensAt = 0;
    qint64 dropped = 0;
    qint64 droppedNoted = -1; // when the last "left out" line was written
};

State& state()
{
    // Built on first use, so a log call made during static initialisation elsewhere finds it
    // ready.
    static State s;
    return s;
}

qint64 now()
{
    const State& s = state();
    return s.clock ? s.clock() : QDateTime::currentMSecsSinceEpoch();
}

void emitLine(const char* level, const QByteArray& text)
{
    State& s = state();
    const QByteArray line = QDateTime::fromMSecsSinceEpoch(now(), Qt::UTC)
                                .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
                                .toUtf8()
        + ' ' + level + ' ' + text + '\n';
    if (s.sink) {
        s.sink(line);
        return;
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

bool takeToken(qint64 t)
{
    State& s = state();
    if (s.tokens < 0) {
        s.tokens = s.limits.burstLines;
        s.tokensAt = t;
    }
    // Tokens grow with the time passed and stop at the burst size: at 20 lines a second, 250 ms
    // add 5 tokens, up to 200.
    s.tokens = qMin<double>(
        s.limits.burstLines, s.tokens + double(t - s.tokensAt) * s.limits.linesPerSecond / 1000.0);
    s.tokensAt = t;
    if (s.tokens < 1)
        return false;
    s.tokens -= 1;
    return true;
}

QByteArray repeatedNote(const QByteArray& text, int count)
{
    return text + " (repeated " + QByteArray::number(count) + " times)";
}

void writeLine(const char* level, const QString& message)
{
    State& s = state();
    if (s.quiet)
        return;
    const qint64 t = now();
    const QByteArray text = message.toUtf8();
    // The level is part of the key, so an error and an info with the same text are counted apart.
    const QByteArray key = QByteArray(level) + ' ' + text;
    auto it = s.repeats.find(key);
    if (it != s.repeats.end() && t - it->written < s.limits.repeatWindowMs) {
        ++it->suppressed;
        return;
    }
    // Asked after the repeat check, so a suppressed repeat costs no budget.
    if (!takeToken(t)) {
        ++s.dropped;
        return;
    }
    // The count of lines left out, at most once per window: during a flood the budget goes
    // to the lines themselves.
    if (s.dropped > 0 && (s.droppedNoted < 0 || t - s.droppedNoted >= s.limits.repeatWindowMs)) {
        emitLine("error",
            "log: " + QByteArray::number(s.dropped) + " lines left out (too many at once)");
        s.dropped = 0;
        s.droppedNoted = t;
    }
    if (it != s.repeats.end() && it->suppressed > 0) {
        emitLine(level, repeatedNote(text, it->suppressed));
        it->suppressed = 0;
    }
    emitLine(level, text);
    // Bounded: a flood of distinct lines must not grow this without end.
    if (s.repeats.size() >= 4096)
        ServerLog::flushRepeats();
    // Starts a new window for this line. The iterator from above must not be used here, as
    // flushRepeats() may have erased its entry.
    s.repeats.insert(key, Repeat { t, 0 });
}

} // namespace

namespace ServerLog {

void error(const QString& message)
{
    writeLine("error", message);
}

void info(const QString& message)
{
    writeLine("info", message);
}

void setQuiet(bool quiet)
{
    state().quiet = quiet;
}

void setLimits(const Limits& limits)
{
    State& s = state();
    s.limits = limits;
    // A negative value makes takeToken() start again with a full burst under the new limits.
    s.tokens = -1;
    s.repeats.clear();
    s.dropped = 0;
    s.droppedNoted = -1;
}

void flushRepeats()
{
    State& s = state();
    const qint64 t = now();
    for (auto it = s.repeats.begin(); it != s.repeats.end();) {
        if (t - it->written < s.limits.repeatWindowMs) {
            ++it;
            continue;
        }
        // While quiet, counts whose window has passed are discarded unwritten.
        if (it->suppressed > 0 && !s.quiet) {
            // Undoes the key built in writeLine(): the first space ends the level, so a level must
            // not contain one.
            const int space = it.key().indexOf(' ');
            emitLine(it.key().left(space).constData(),
                repeatedNote(it.key().mid(space + 1), it->suppressed));
        }
        it = s.repeats.erase(it);
    }
}

void setSinkForTesting(std::function<void(const QByteArray& line)> sink)
{
    state().sink = std::move(sink);
}

void setClockForTesting(std::function<qint64()> clock)
{
    state().clock = std::move(clock);
}

QString idPrefix(const QByteArray& sessionID)
{
    // Three bytes give six hex digits.
    return QString::fromLatin1(sessionID.left(3).toHex()) + QStringLiteral("...");
}

QString accountPrefix(const QString& accountID)
{
    if (accountID.size() <= 2)
        return accountID;
    return accountID.left(2) + QStringLiteral("...");
}

} // namespace ServerLog
