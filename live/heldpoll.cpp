/*
 * Reads and writes the HTTP header values that ask a server to hold a reply, and carries the
 * result of one such request back to whoever waits for it. The parsers are strict: a malformed
 * wait comes out as -1 and a malformed tag as a null array, so callers need no error path of their
 * own. A job starts as Pending and leaves that state once, through finishAnswered() or
 * finishFailed(). Both store the result before finished() is emitted, so a receiver such as
 * HeldPollLoop reads final values from the job.
 */
#include "live/heldpoll.h"

#include <cstring>

namespace {

bool isTokenChar(char c)
{
    // strchr() also finds the terminating zero of the list, so a NUL byte has to be excluded by
    // hand below.
    static const char specials[] = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || (c != '\0' && std::strchr(specials, c) != nullptr);
}

// Characters an entity tag may hold between its quotes: visible ASCII except '"', and
// anything above 0x7F.
bool isTagChar(unsigned char c)
{
    return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

// Splits on the separator outside quoted strings (a quoted value may hold a comma).
QList<QByteArray> splitOutsideQuotes(const QByteArray& text, char separator)
{
    QList<QByteArray> parts;
    QByteArray current;
    bool quoted = false;
    bool escaped = false;
    for (const char c : text) {
        // Quotes and backslashes stay in the part, as the callers check them. An escaped quote
        // does not close the string, and a quote that is never closed takes the rest of the text
        // into one part.
        if (quoted) {
            current.append(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == separator) {
            parts.append(current);
            current.clear();
            continue;
        }
        if (c == '"')
            quoted = true;
        current.append(c);
    }
    // Added even when empty, so the result has at least one part and appliedWait() may call
    // first() on it unchecked.
    parts.append(current);
    return parts;
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Seconds as the server writes them: decimal digits only, optionally quoted. Values beyond a
// day are read as a day; nobody holds a request that long.
int seconds(QByteArray text)
{
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
        text = text.mid(1, text.size() - 2);
    if (text.isEmpty())
        return -1;
    const int Day = 86400;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        // Capping at each digit keeps the product small however long the number is: "99999" goes
        // 9999, then 99999, cut to 86400. The loop still runs to the end, so "99999x" gives -1.
        value = qMin<qint64>(value * 10 + (c - '0'), Day);
    }
    return int(value);
}

} // namespace

namespace HeldPollHeaders {

QByteArray prefer()
{
    return QByteArrayLiteral("Prefer");
}
QByteArray preferenceApplied()
{
    return QByteArrayLiteral("Preference-Applied");
}
QByteArray etag()
{
    return QByteArrayLiteral("ETag");
}
QByteArray ifNoneMatch()
{
    return QByteArrayLiteral("If-None-Match");
}

QByteArray preferWait(int seconds)
{
    return "wait=" + QByteArray::number(qMax(0, seconds));
}

int appliedWait(const QByteArray& value)
{
    // The first preference named wait decides, even when its number is unusable. For "foo,
    // Wait=30; x=1" the first part is skipped, the second loses its parameter, and the result is
    // 30.
    for (const QByteArray& preference : splitOutsideQuotes(value, ',')) {
        // The preference itself is what comes before its first parameter.
        const QByteArray head = splitOutsideQuotes(preference, ';').first().trimmed();
        const int equals = head.indexOf('=');
        const QByteArray name = (equals < 0 ? head : head.left(equals)).trimmed();
        if (!isToken(name) || name.compare("wait", Qt::CaseInsensitive) != 0)
            continue;
        if (equals < 0)
            return -1;
        return seconds(head.mid(equals + 1).trimmed());
    }
    return -1;
}

int grantedWait(const ServerConnection::HeaderList& replyHeaders)
{
    const QByteArray applied = value(replyHeaders, preferenceApplied());
    return applied.isNull() ? -1 : appliedWait(applied);
}

QByteArray entityTag(const QByteArray& value)
{
    const QByteArray tag = value.trimmed();
    if (tag.size() > MaxTagSize)
        return QByteArray();
    // Index of the opening quote. The size check below makes the closing quote a different
    // character, so a lone quote or W/" fails.
    const int open = tag.startsWith("W/") ? 2 : 0;
    if (tag.size() < open + 2 || tag.at(open) != '"' || !tag.endsWith('"'))
        return QByteArray();
    // A quote between the outer two is refused too, so a list such as "a", "b" does not pass as
    // one tag.
    for (int i = open + 1; i < tag.size() - 1; ++i) {
        if (!isTagChar(static_cast<unsigned char>(tag.at(i))))
            return QByteArray();
    }
    return tag;
}

QByteArray value(const ServerConnection::HeaderList& headers, const QByteArray& name)
{
    for (const auto& header : headers) {
        // A null value would look like an absent header to the caller, so it is turned into an
        // empty one.
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second.isNull() ? QByteArray("") : header.second;
    }
    return QByteArray();
}

} // namespace HeldPollHeaders

HeldPollJob::HeldPollJob(int requestID, int waitSeconds, QObject* parent)
    : QObject(parent)
    , m_requestID(requestID)
    , m_waitSeconds(waitSeconds)
{
}

int HeldPollJob::requestID() const
{
    return m_requestID;
}

int HeldPollJob::waitSeconds() const
{
    return m_waitSeconds;
}

HeldPollJob::Outcome HeldPollJob::outcome() const
{
    return m_outcome;
}

bool HeldPollJob::holdingGranted() const
{
    // A wait of 0 counts as granted; only -1 means that the reply named no usable wait.
    return m_outcome == Outcome::Answered && m_appliedWait >= 0;
}

int HeldPollJob::appliedWait() const
{
    return m_appliedWait;
}

int HeldPollJob::errorCode() const
{
    return m_errorCode;
}

QByteArray HeldPollJob::answerDigest() const
{
    return m_answerDigest;
}

void HeldPollJob::setAnswerDigest(const QByteArray& digest)
{
    m_answerDigest = digest;
}

void HeldPollJob::finishAnswered(const ServerConnection::HeaderList& replyHeaders)
{
    // Also covers a receiver of finished() that calls back into the job: the outcome is already
    // set by then, so nothing is emitted twice.
    if (m_outcome != Outcome::Pending)
        return;
    m_outcome = Outcome::Answered;
    m_appliedWait = HeldPollHeaders::grantedWait(replyHeaders);
    finish();
}

void HeldPollJob::finishFailed(int errorCode)
{
    if (m_outcome != Outcome::Pending)
        return;
    m_outcome = Outcome::Failed;
    m_errorCode = errorCode;
    finish();
}

void HeldPollJob::finish()
{
    // Deleted from the event loop: a receiver may still read the job after the emission,
    // and the service that finishes it is in the middle of its reply handling.
    emit finished(this);
    deleteLater();
}
