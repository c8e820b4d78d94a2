#pragma once

#include "storage/sessionjournal.h"

#include <QByteArray>

class UserSessionPrivate;

namespace SessionJournal {

constexpr int TokenSize = 16;
constexpr int HeaderSize = 14 + 1 + TokenSize + 4;
// The draft of the entry without ID that carries the token in "session.dat": this prefix,
// then the token.
extern const char TokenMarker[];
constexpr int TokenMarkerSize = 16;

QByteArray header(const QByteArray& token);

// The records that bring a journal written when the entries were as `d` last wrote them
// out up to the entries as they are now. False when the change cannot be said in records
// (entries reordered, renamed or doubled): the file is to be written whole instead.
bool changes(const UserSessionPrivate& d, QByteArray* records);

// Remembers the entries as they are now as written out.
void markWritten(UserSessionPrivate& d);

} // namespace SessionJournal
