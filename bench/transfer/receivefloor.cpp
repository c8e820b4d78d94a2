/*
 * Times an HTTP download of one encrypted message over loopback, with the server on a thread of
 * the same process. start() must succeed first: it cuts the file into database rows, opens the
 * listening socket and launches the thread. receive() then asks for numbered replies one after
 * another, while serve() reads the rows for each, checksums, encrypts and sends them; the client
 * decrypts, verifies and appends to the target file. Both sides work from m_size, which fixes the
 * number of replies, and a server-side error reaches the client's result through m_failed.
 */
#include "bench/transfer/receivefloor.h"

#include "bench/common/benchutil.h"
#include "crypto/encryptor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int Part = 51184; // one stored chunk, as parlox-server keeps a message
const char Magic[] = "ParLoxSR";
// The array also holds a terminating zero, which is not sent.
const int MagicSize = 8;
const unsigned char Key[32] = { 7, 1, 4, 9, 2, 8, 5, 3, 6, 0, 7, 1, 4, 9, 2, 8, 5, 3, 6, 0, 7, 1, 4,
    9, 2, 8, 5, 3, 6, 0, 7, 1 };

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Size of IV plus ciphertext for a given plaintext, before anything is encrypted. The padding
// always adds 1 to 16 bytes, so 2 status bytes plus 4 of CRC fill one block, and with the IV that
// gives 32.
int sealedSize(qint64 plain)
{
    return int(16 * ((plain + 4) / 16 + 2)); // IV, then CRC || plain padded
}

bool readSome(int fd, QByteArray& buffer)
{
    // Linux does not keep quick acknowledgement switched on, so it is set again before each read.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer.append(chunk, int(n));
    return true;
}

} // namespace

ReceiveFloor::~ReceiveFloor()
{
    // Set before the shutdown, which wakes a blocked accept() so that run() can return. The flag
    // is read only between connections, so the join waits until a connected client has closed its
    // side.
    m_stop = true;
    if (m_listen >= 0) {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
    }
    if (m_thread.joinable())
        m_thread.join();
}

bool ReceiveFloor::start(const QString& directory, const QString& file, int extra)
{
    // The table is created unconditionally, so a directory whose floor.db already has a parts
    // table makes start() fail.
    m_database = directory + QStringLiteral("/floor.db");
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    m_size = input.size() + extra;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_database);
        db.setDatabaseName(m_database);
        bool ok = db.open();
        QSqlQuery q(db);
        ok = ok && q.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
            && q.exec(QStringLiteral("CREATE TABLE parts (message_id INTEGER, start INTEGER, "
                                     "data BLOB, PRIMARY KEY (message_id, start))"))
            && db.transaction() && q.prepare(QStringLiteral("INSERT INTO parts VALUES (1, ?, ?)"));
        for (qint64 start = 0; ok && start < m_size; start += Part) {
            q.bindValue(0, start);
            // Once the input runs out, '-' fills the row to its full length. A 100-byte file with
            // extra 10 gives one row of 110 bytes, the last 10 of them dashes.
            q.bindValue(
                1, input.read(Part).leftJustified(int(qMin<qint64>(Part, m_size - start)), '-'));
            ok = q.exec();
        }
        // The checkpoint moves the rows from the write-ahead log into the database file and
        // empties the log, so the server does not start with a full log to read through.
        ok = ok && db.commit() && q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        q.clear();
        db.close();
        if (!ok)
            return false;
    }
    // Qt wants no query or database object left on a connection when it is removed, hence the
    // inner scope above.
    QSqlDatabase::removeDatabase(m_database);

    m_listen = BenchUtil::listenOnLoopback(m_port);
    if (m_listen < 0)
        return false;
    // Started last, because the thread reads m_database, m_size and m_listen without a lock.
    m_thread = std::thread([this] { run(); });
    return true;
}

// Reply 0 carries only status bytes; the data follows in replies of ReplyData bytes, rounded up. A
// size of 2 * ReplyData + 1 therefore takes 1 + 3 = 4 replies.
int ReceiveFloor::replies() const
{
    return 1 + int((m_size + ReplyData - 1) / ReplyData);
}

void ReceiveFloor::run()
{
    // One connection after the other: each receive is one client on one kept-alive
    // connection.
    while (!m_stop) {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        serve(fd);
        ::close(fd);
    }
}

void ReceiveFloor::serve(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A Qt database connection may be used only in the thread that created it, so the server opens
    // its own under a separate name.
    const QString name = m_database + QStringLiteral("#server");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_database);
        QSqlQuery parts(db);
        if (!db.open()
            || !parts.prepare(QStringLiteral("SELECT start, data FROM parts WHERE message_id = 1"
                                             " AND start > ? AND start < ? ORDER BY start"))) {
            m_failed = true;
            return;
        }
        Ctx ctx(EVP_CIPHER_CTX_new());
        QByteArray request, out;
        QList<QByteArray> blobs;
        for (;;) {
            int end;
            while ((end = request.indexOf("\r\n\r\n")) < 0) {
                if (!readSome(fd, request))
                    goto done;
            }
            const QByteArray head = request.left(end).toLower();
            const int at = head.indexOf("content-length:");
            const int bodySize =
                at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
            while (request.size() < end + 4 + bodySize) {
                if (!readSome(fd, request))
                    goto done;
            }
            const int pathAt = head.indexOf(' ') + 1;
            const int number =
                head.mid(pathAt, head.indexOf(' ', pathAt) - pathAt).mid(7).toInt(); // /floor/
            // Drops just this request; bytes already read beyond it stay in the buffer for the
            // next round.
            request.remove(0, end + 4 + bodySize);

            // The reply's data: the stored parts that cover [from, to).
            const qint64 from = number == 0 ? 0 : qint64(number - 1) * ReplyData;
            const qint64 to = number == 0 ? 0 : qMin(m_size, from + ReplyData);
            blobs.clear();
            quint32 crc = 0;
            const char state = to == m_size && number > 0 ? 3 : 0;
            // The second byte is 2 for reply 0, 3 for the data reply that reaches m_size, and 0
            // for those between.
            const char status[2] = { 1, number == 0 ? char(2) : state };
            // The CRC precedes the data in the encrypted stream, so it has to be complete before
            // encryption starts. That is why the rows are gathered first and encrypted in a second
            // pass.
            crc = Encryptor::crc32Value(status, 2, crc);
            QList<QPair<int, int>> slices; // offset and length within each blob
            if (to > from) {
                // A row starting at or before from - Part ends by from, so it is left out. With
                // from = 100000 the bound is 48816, and the row at 51184 comes first.
                parts.bindValue(0, from - Part);
                parts.bindValue(1, to);
                if (!parts.exec()) {
                    m_failed = true;
                    goto done;
                }
                while (parts.next()) {
                    const qint64 start = parts.value(0).toLongLong();
                    blobs.append(parts.value(1).toByteArray());
                    // Clips the row to the wanted range. For from = 100000 and the row at 51184,
                    // the slice begins at offset 48816 and has at most 2368 bytes.
                    const qint64 a = qMax(from, start), b = qMin(to, start + blobs.last().size());
                    slices.append({ int(a - start), int(b - a) });
                    crc = Encryptor::crc32Value(
                        blobs.last().constData() + slices.last().first, slices.last().second, crc);
                }
                parts.finish();
            }
            const int sealed = sealedSize(2 + (to - from));
            const QByteArray header = "HTTP/1.1 200 OK\r\nContent-Length: "
                + QByteArray::number(MagicSize + sealed) + "\r\n\r\n";
            // Sized exactly up front, so encryption writes straight into the send buffer.
            out.resize(header.size() + MagicSize + sealed);
            char* p = out.data();
            std::memcpy(p, header.constData(), size_t(header.size()));
            p += header.size();
            std::memcpy(p, Magic, MagicSize);
            p += MagicSize;
            auto* iv = reinterpret_cast<unsigned char*>(p);
            unsigned char* c = iv + 16;
            unsigned char checksum[4];
            qToLittleEndian(crc, checksum);
            // CBC emits whole blocks only, so n may be 0 or differ from the input length; the 4
            // checksum bytes alone yield nothing yet. The write position must advance by n, not by
            // what was fed in.
            int n = 0;
            bool ok = RAND_bytes(iv, 16) == 1
                && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Key, iv) == 1
                && EVP_EncryptUpdate(ctx.get(), c, &n, checksum, 4) == 1;
            c += n;
            ok = ok
                && EVP_EncryptUpdate(
                       ctx.get(), c, &n, reinterpret_cast<const unsigned char*>(status), 2)
                    == 1;
            c += n;
            for (int i = 0; ok && i < blobs.size(); ++i) {
                ok = EVP_EncryptUpdate(ctx.get(), c, &n,
                         reinterpret_cast<const unsigned char*>(blobs.at(i).constData())
                             + slices.at(i).first,
                         slices.at(i).second)
                    == 1;
                c += n;
            }
            ok = ok && EVP_EncryptFinal_ex(ctx.get(), c, &n) == 1;
            c += n;
            // The output has to end exactly where sealedSize() predicted, or Content-Length would
            // not match the body.
            if (!ok || reinterpret_cast<char*>(c) != out.constData() + out.size()) {
                m_failed = true;
                goto done;
            }
            for (qint64 sent = 0; sent < out.size();) {
                // send() may take only part of the buffer, so the loop continues from there.
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
                // would end the process.
                const ssize_t w =
                    ::send(fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
                if (w <= 0)
                    goto done;
                sent += w;
            }
        }
    done:;
    }
    QSqlDatabase::removeDatabase(name);
}

// Returns the elapsed seconds, or -1 on any failure, including a server error, a timeout or a
// target of the wrong size.
double ReceiveFloor::receive(const QString& target)
{
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    QNetworkAccessManager manager;
    Ctx ctx(EVP_CIPHER_CTX_new());
    const QByteArray body(8 + 16 + 16 + 32, 'x'); // a receive request's envelope
    const int count = replies();
    int finished = 0;
    bool failed = false;
    QElapsedTimer timer;
    timer.start();
    // Posts one request and, from its finished handler, the next, so replies arrive in order and
    // can simply be appended. The finished count doubles as the number of the reply to ask for.
    std::function<void()> next = [&] {
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1/floor/%2").arg(m_port).arg(finished)));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
            QByteArrayLiteral("application/x-www-form-urlencoded"));
        QNetworkReply* reply = manager.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            reply->deleteLater();
            QByteArray data = reply->readAll();
            const int sealed = data.size() - MagicSize;
            auto* p = reinterpret_cast<unsigned char*>(data.data()) + MagicSize;
            // The checks below run in order and stop at the first failure: 32 bytes guarantee an
            // IV and one block before either is touched, and 6 decrypted bytes guarantee the CRC
            // and status that are skipped when writing.
            int n = 0, last = 0;
            // In place: the plaintext lands where its ciphertext was.
            bool ok = reply->error() == QNetworkReply::NoError && sealed >= 32 && sealed % 16 == 0
                && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Key, p) == 1
                && EVP_DecryptUpdate(ctx.get(), p + 16, &n, p + 16, sealed - 16) == 1
                && EVP_DecryptFinal_ex(ctx.get(), p + 16 + n, &last) == 1 && n + last >= 6;
            const char* plain = reinterpret_cast<const char*>(p + 16);
            const int size = n + last;
            ok = ok
                && qFromLittleEndian<quint32>(plain) == Encryptor::crc32Value(plain + 4, size - 4)
                && file.write(plain + 6, size - 6) == size - 6;
            failed = failed || !ok;
            if (!failed && ++finished < count)
                next();
        });
    };
    next();
    // WaitForMoreEvents blocks until something happens; this timer wakes it every 100 ms so that
    // the ten-minute limit is noticed even on a silent connection.
    QTimer tick;
    tick.start(100);
    while (finished < count && !failed && timer.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Closed before the clock is read, so flushing buffered data counts towards the time.
    file.close();
    const double seconds = timer.elapsed() / 1000.0;
    return failed || m_failed || finished < count || file.size() != m_size ? -1 : seconds;
}
