#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

// The least work a receive of one stored file can do with the round trips of ours: a bare
// server thread that keeps the file as parts in an SQLite database (as parlox-server keeps
// a message: parts of one chunk each), and for every request reads the parts of its reply,
// computes the CRC-32, encrypts IV || AES-256-CBC(CRC || state byte || data) through EVP
// and sends header and body in one write; a bare client (QNetworkAccessManager, as ours)
// that asks for one reply after the other, decrypts each in place, checks its CRC and
// appends its data to a file (no sync). The first reply carries only the state byte, as
// ours does when it switches to chunks; the others up to ReplyData bytes each.
class ReceiveFloor {
public:
    static constexpr int ReplyData = 1 << 20;

    ~ReceiveFloor();

    // Stores the file's bytes under directory, followed by `extra` bytes (what a message
    // holds besides the file: its tags, the reply's message list), and starts the server
    // thread.
    bool start(const QString& directory, const QString& file, int extra);
    // One receive into the given file; the seconds it took, -1 on any failure (a checksum
    // that does not match included).
    double receive(const QString& target);
    int replies() const;

private:
    void run();
    void serve(int fd);

    QString m_database;
    qint64 m_size = 0;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_failed { false };
    std::thread m_thread;
};
