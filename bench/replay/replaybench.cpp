// What the database-backed replay memory costs per request: the IV of a request that
// changes something is inserted into the database (kept for the session's life), that of a
// poll only into the process's window. Measured on an SQLite file, against the cost of a
// whole enveloped request in the same run.
//   bench_replay [--smoke]      (a smoke run: 20 calls of each, one round)

#include "bench/common/benchutil.h"
#include "crypto/encryptor.h"
#include "server/envelope.h"
#include "server/parloxserver.h"
#include "server/router.h"
#include "server/serverlog.h"
#include "server/sqlitestore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Times whole rounds of `calls` runs and keeps the average of the fastest one, so a round slowed
// by other work on the machine does not raise the figure. The result is in microseconds: 2000
// calls in 0.05 s give 0.05 / 2000 * 1e6 = 25. `calls` is a divisor and must be above zero.
double perCall(const std::function<void()>& call, int calls)
{
    double best = 1e9;
    double total = 0;
    for (int round = 0; BenchUtil::anotherRound(round, total, 3, 10, 1.0); ++round) {
        const double s = BenchUtil::seconds([&] {
            for (int i = 0; i < calls; ++i)
                call();
        });
        total += s;
        best = qMin(best, s / calls);
    }
    return best * 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    ServerLog::setQuiet(true);
    BenchUtil::printMachine();
    QTemporaryDir dir;
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(dir.filePath(QStringLiteral("bench.db")))) {
        std::fprintf(stderr, "cannot open the database\n");
        return BenchUtil::CheckFailed;
    }
    ServerSettings settings;
    settings.accountServers = settings.recordServers = QStringList { QStringLiteral("x:1") };
    ServerCore core(std::move(store), ServerCore::systemClock(), settings);
    AccountRecord account;
    account.id = QStringLiteral("10001");
    account.verifier = Encryptor::sha256("pw");
    account.storageKey = Encryptor::randomBytes(16);
    core.store().createAccount(account);
    const std::optional<SessionRecord> session =
        core.sessions().create(QStringLiteral("account"), account.id);
    if (!session)
        return BenchUtil::CheckFailed;

    // A refused request would time the refusal: every one must be served.
    int refused = 0;
    auto request = [&](const QByteArray& path, const QByteArray& payload) {
        const QByteArray body =
            Router::ClientMagic + session->id + Envelope::seal(session->key, payload);
        const HttpResponse r = core.post(path, body);
        if (r.body.size() <= Router::ServerMagic.size() + 1)
            ++refused;
    };
    int rejectedIvs = 0;
    auto acceptIv = [&](bool durable) {
        if (!core.sessions().acceptIv(*session, Encryptor::randomBytes(16), durable))
            ++rejectedIvs;
    };
    const int calls = BenchUtil::pick(20, 2000);
    const double poll =
        perCall([&] { request("/Account/acc/friend.php", QByteArrayLiteral("\x01\x02")); }, calls);
    const double setState =
        perCall([&] { request("/Account/acc/action.php", QByteArrayLiteral("\x08\x01")); }, calls);
    const double ivMemory = perCall([&] { acceptIv(false); }, calls);
    const double ivDurable = perCall([&] { acceptIv(true); }, calls);
    if (refused || rejectedIvs) {
        std::printf("%d requests refused, %d fresh IVs rejected\n", refused, rejectedIvs);
        return BenchUtil::CheckFailed;
    }

    std::printf("enveloped friend-list poll (IV in memory):   %8.1f us\n", poll);
    std::printf("enveloped setState (IV in the database):     %8.1f us\n", setState);
    std::printf("IV check, memory window only:                %8.1f us\n", ivMemory);
    std::printf("IV check, recorded in the database:          %8.1f us\n", ivDurable);
    std::printf("database IV record / whole poll request:     %8.2fx\n", ivDurable / poll);
    std::printf("database IV record / memory IV check:        %8.1fx\n", ivDurable / ivMemory);
    return 0;
}
