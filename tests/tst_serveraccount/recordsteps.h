#pragma once

#include "conversation/conversation.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class ServerTestClient;

// The record service's requests as the desktop client makes them, on top of the test client
// of the account protocol, for the server's tests that drive it without the client.
namespace RecordSteps {

// Plain strings, so that other translation units may build their own constants from them.
constexpr char LoginPath[] = "/Record/log/login.php";
constexpr char ListPath[] = "/Record/query/get.php";
constexpr char ActionPath[] = "/Record/query/action.php";

// Turns a logged-in account session into a record session: sends the random value, derives
// the record session key from it. `storageKey` receives the key the server answered with.
bool logIn(ServerTestClient& channel, QByteArray* storageKey = nullptr);

// One record request: the status byte of the reply (0 when the reply could not be opened).
using Call = std::function<int(const QByteArray& payload, QByteArray* reply)>;
// Sends payloads to the record action path of `channel`.
Call actionCall(ServerTestClient& channel);

// Sends one message chunk by chunk, as the client does; true only when its last chunk was
// accepted. `beforeChunk`, when set, runs before chunk n (from 0) leaves.
bool send(const Call& call, const QString& peer, const QByteArray& message,
    const std::function<void(int chunk)>& beforeChunk = {});

// Fetches the peer's waiting messages reply by reply until the transfer finishes. `ok` tells
// whether it did; `requests` counts the requests it took. `between`, when set, runs after
// each reply that does not finish the transfer.
QList<Conversation::MessageEntry> fetch(const Call& call, const QString& peer, bool* ok,
    int* requests = nullptr, const std::function<void()>& between = {});

} // namespace RecordSteps
