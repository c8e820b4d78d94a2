#pragma once

#include "net/serverconnection.h"

#include <QByteArray>
#include <QObject>

// Held polls. A message-list or friend-list request may ask our server, in HTTP headers only,
// to hold its reply until there is something new or a wait ends:
//
//   request:  Prefer: wait=N                 (RFC 7240; N in seconds)
//             If-None-Match: "<tag>"         (friend list: the tag of the last list we have)
//   reply:    Preference-Applied: wait=N     (the server held, or would have held, it)
//             ETag: "<tag>"                  (friend list: the tag of this list)
//
// The bodies stay what the protocol says. A server that does not grant the hold sends no
// Preference-Applied and answers at once, so a client that sees none keeps its own schedule.
namespace HeldPollHeaders {

QByteArray prefer(); // "Prefer"
QByteArray preferenceApplied(); // "Preference-Applied"
QByteArray etag(); // "ETag"
QByteArray ifNoneMatch(); // "If-None-Match"

// The value of a Prefer header that asks for a hold of the given seconds: "wait=N".
QByteArray preferWait(int seconds);

// The seconds of the "wait" preference in a Preference-Applied value (a comma-separated list
// of preferences, each "token[=value]" with optional ";parameters"); -1 when the value names
// no wait, or names it without a decimal number of seconds.
int appliedWait(const QByteArray& value);

// The wait a reply's headers say the server applied (see appliedWait); -1 when they carry
// no Preference-Applied with a wait.
int grantedWait(const ServerConnection::HeaderList& replyHeaders);

// The value unchanged when it is one well-formed entity tag (strong "..." or weak W/"...",
// optional whitespace around it, at most MaxTagSize bytes), else a null array. Only a tag
// that passes is ever sent back.
constexpr int MaxTagSize = 256;
QByteArray entityTag(const QByteArray& value);

// The first value of a header (names compare case-insensitively); null when absent, empty
// (not null) when present without a value.
QByteArray value(const ServerConnection::HeaderList& headers, const QByteArray& name);

} // namespace HeldPollHeaders

// One held poll in flight: made by the service that sends it (Conversation::pollMessageList,
// Account::pollFriendList) and ended by that service exactly once, after the service's own
// signals for the reply (getMessageListFinished, queryFriendListFinished, queryError) have
// been emitted. The job deletes itself once finished() has been delivered; hold it in a
// QPointer if it is kept beyond that. When the service is destroyed first, the job goes with
// it without finishing.
class HeldPollJob : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Pending, // the request is out
        Answered, // a reply came; see holdingGranted()
        Failed, // the service reported queryError(); see errorCode()
    };
    Q_ENUM(Outcome)

    HeldPollJob(int requestID, int waitSeconds, QObject* parent);

    int requestID() const; // the service's request ID (the queryID of its signals)
    int waitSeconds() const; // the hold asked for
    Outcome outcome() const;
    // Answered, and the reply carried Preference-Applied with a wait.
    bool holdingGranted() const;
    int appliedWait() const; // the seconds the server applied; -1 when not granted
    int errorCode() const; // the service's QueryError value when Failed, else 0
    // What the answer said, in a form that compares equal when it said the same again (the
    // service sets it before finishAnswered(); empty when it does not).
    QByteArray answerDigest() const;
    void setAnswerDigest(const QByteArray& digest);

    // For the service that sent the request. The first call ends the job and emits
    // finished(); later calls do nothing.
    void finishAnswered(const ServerConnection::HeaderList& replyHeaders);
    void finishFailed(int errorCode);

signals:
    void finished(HeldPollJob* job);

private:
    void finish();

    int m_requestID;
    int m_waitSeconds;
    Outcome m_outcome = Outcome::Pending;
    int m_appliedWait = -1;
    int m_errorCode = 0;
    QByteArray m_answerDigest;
};
