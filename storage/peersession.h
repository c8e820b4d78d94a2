#pragma once

#include "storage/abstractsession.h"

#include <QByteArray>

#include <memory>

class QIODevice;
class PeerSessionPrivate;

// One peer the user has written to, with the key created at the first message.
struct PeerSessionEntry : SessionEntry {
    QByteArray key; // 16 random bytes
    QByteArray data;
    int state = 0;
};

// The peers the user has written to, kept Blowfish-encrypted in "session2.dat" in the user's
// data directory under the record server's storage key.
class PeerSession : public AbstractSession {
public:
    PeerSession();
    ~PeerSession() override;
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    int sessionCount() const override;
    bool existSession(const QString& ID) const override;
    void addSession(const QString& ID) override;
    void removeSession(const QString& ID) override;
    void clearSessions() override;
    PeerSessionEntry& getSession(const QString& ID) override;

    // Appends the entries of "session2.dat" in the directory. False when the file is missing,
    // damaged or written under another key; then nothing is appended, and a file that exists
    // is renamed to "session2.dat.corrupt-<yyyyMMdd-HHmmss>" first so that no later save
    // can replace it (corruptFilePath() tells where it went). Files are checked with a MAC
    // under a key derived from the storage key; files written before that are still read.
    bool loadSessions(const QString& directory, const QByteArray& key);
    // Writes all entries to "session2.dat" in the directory, atomically, in the current
    // format. False when the key is unusable (nothing written), the directory is missing or
    // the write fails.
    bool saveSessions(const QString& directory, const QByteArray& key) const;

    // The same on an open device.
    bool loadSessions(QIODevice* device, const QByteArray& key);
    bool saveSessions(QIODevice* device, const QByteArray& key) const;

    // Where the last failed load put the unreadable file; empty when nothing was set aside.
    QString corruptFilePath() const;

    // The unencrypted content (see the writer for its layout), and its reader, which appends
    // the entries only when the whole content is sound.
    QByteArray plainForm() const;
    bool appendPlainForm(const QByteArray& plain);

private:
    std::unique_ptr<PeerSessionPrivate> d;
};
