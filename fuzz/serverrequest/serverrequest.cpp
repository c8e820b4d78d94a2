// Feeds arbitrary bytes to the server's request handling, in process: the first byte picks
// the path and whether the rest travels inside a valid envelope of a logged-in session (so
// the operation parsers are reached) or as it is (handshake bodies, broken envelopes). The
// record paths travel under a record session, its log-in under the account session.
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
    SessionRecord record;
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
        // Messages that nobody fetches stay: keep what they may take small.
        settings.maxQueuedBytesPerRecipient = 4 << 20;
        settings.maxMessageBytes = 1 << 20;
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
        record = *core->sessions().create(QStringLiteral("record"), QStringLiteral("10001"),
            session.id, Encryptor::randomBytes(16));
    }

    // Operations such as a session reset or a password change end a session, and the record
    // log-in replaces the record session with a key of its own derivation: bring both back so
    // every input starts logged in.
    void ensureSessions()
    {
        for (const SessionRecord& s : { session, record }) {
            const std::optional<SessionRecord> live = core->sessions().find(s.service, s.id);
            if (live && live->key == s.key)
                continue;
            core->sessions().remove(s.service, s.id);
            core->sessions().create(s.service, s.accountId, s.id, s.key);
        }
    }

    static QByteArray envelope(const SessionRecord& s, const QByteArray& payload)
    {
        QByteArray sealed;
        Encryptor::encrypt(Encryptor::AES, Encryptor::crc32(payload) + payload, s.key, sealed);
        return s.id + sealed;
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
    h.ensureSessions();
    h.now += 1000;
    struct Route {
        const char* path;
        int envelope; // 0 none, 1 account session, 2 record session
    };
    static const Route routes[] = {
        { "/Root/query/index.php", 0 },
        { "/Account/log/login.php", 0 },
        { "/Account/acc/action.php", 1 },
        { "/Account/acc/friend.php", 1 },
        { "/Record/log/login.php", 1 },
        { "/Record/query/get.php", 2 },
        { "/Record/query/action.php", 2 },
        { "/Account/acc/action.php", 0 }, // raw bytes where an envelope belongs
        { "/Account/acc/friend.php", 0 },
        { "/Record/query/action.php", 0 },
    };
    const Route& route = routes[data[0] % (sizeof routes / sizeof routes[0])];
    QByteArray body = QByteArrayLiteral("ParLoxCQ");
    if (route.envelope == 0)
        body += rest;
    else
        body += Harness::envelope(route.envelope == 1 ? h.session : h.record, rest);
    const QByteArray path(route.path);
    const HttpResponse response = h.core->post(path, body);
    if (response.status != 200 || !response.body.startsWith("ParLoxSR"))
        std::abort();
    return 0;
}
