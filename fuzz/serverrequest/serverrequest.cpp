// Feeds arbitrary bytes to the server's request handling, in process: the first byte picks
// the path and whether the rest travels inside a valid envelope of a logged-in session (so
// the operation parsers are reached) or as it is (handshake bodies, broken envelopes).
#include "crypto/encryptor.h"
#include "server/parloxserver.h"
#include "server/serverlog.h"
#include "server/sqlitestore.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

namespace {

struct Harness {
    std::unique_ptr<ServerCore> core;
    SessionRecord session;
    qint64 now = 1700000000000;

    Harness()
    {
        ServerLog::setQuiet(true);
        auto store = std::make_unique<SqliteStore>();
        if (!store->open(QStringLiteral(":memory:")))
            std::abort();
        ServerSettings settings;
        settings.accountServers = QStringList { QStringLiteral("127.0.0.1:8080") };
        settings.recordServers = settings.accountServers;
        core = std::make_unique<ServerCore>(
            std::move(store), [this] { return now; }, settings);
        for (const char* id : { "10001", "10002", "10003" }) {
            AccountRecord a;
            a.id = QString::fromLatin1(id);
            a.verifier = Encryptor::sha256(QByteArrayLiteral("pw"));
            a.storageKey = QByteArray(16, 'k');
            a.created = now;
            core->store().createAccount(a);
        }
        core->store().addFriendship(QStringLiteral("10001"), QStringLiteral("10002"), now);
        session = *core->sessions().create(QStringLiteral("account"), QStringLiteral("10001"));
    }

    // Operations such as a session reset or a password change end the session: bring it back
    // so every input starts logged in.
    void ensureSession()
    {
        if (!core->sessions().find(session.service, session.id))
            core->sessions().create(session.service, session.accountId, session.id, session.key);
    }

    QByteArray envelope(const QByteArray& payload) const
    {
        QByteArray sealed;
        Encryptor::encrypt(
            Encryptor::AES, Encryptor::crc32(payload) + payload, session.key, sealed);
        return session.id + sealed;
    }
};

Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    harness = new Harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 256 * 1024)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    Harness& h = *harness;
    h.ensureSession();
    h.now += 1000;
    static const char* const paths[] = { "/Root/query/index.php", "/Account/log/login.php",
        "/Account/acc/action.php", "/Account/acc/friend.php" };
    const int selector = data[0] % 6;
    QByteArray body = QByteArrayLiteral("ParLoxCQ");
    QByteArray path;
    switch (selector) {
    case 0:
    case 1:
        path = paths[selector];
        body += rest;
        break;
    case 2:
    case 3:
        path = paths[selector];
        body += h.envelope(rest);
        break;
    default: // raw bytes where an envelope belongs
        path = paths[selector - 2];
        body += rest;
        break;
    }
    const HttpResponse response = h.core->post(path, body);
    if (response.status != 200 || !response.body.startsWith("ParLoxSR"))
        std::abort();
    return 0;
}
