#pragma once

#include "storage/abstractsession.h"

#include <QByteArray>

#include <memory>

class QIODevice;
class PeerSessionPrivate;

// One peer the user has written to, with the key created at the first message.
struct PeerSessionEntry : SessionEntry
{
    QByteArray key; // 16 random bytes
    QByteArray data;
    int state = 0;
};

// The peers the user has written to, kept Blowfish-encrypted in "session2.dat" in the user's
// data directory under the record server's storage key.
class PeerSession : public AbstractSession
{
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

    // Appends the entries of "session2.dat" in the directory. False when the file is missing
    // or cannot be decrypted (entries unchanged), or when its content is damaged (the
    // complete entries before the damage stay appended).
    bool loadSessions(const QString& directory, const QByteArray& key);
    // Writes all entries to "session2.dat" in the directory, atomically. False when the key
    // is unusable (nothing written), the directory is missing or the write fails.
    bool saveSessions(const QString& directory, const QByteArray& key) const;

    // The same on an open device.
    bool loadSessions(QIODevice* device, const QByteArray& key);
    bool saveSessions(QIODevice* device, const QByteArray& key) const;

    // The unencrypted file content (see the writer for its layout), and its reader, which
    // appends the entries it finds and returns whether the whole content was sound.
    QByteArray plainForm() const;
    bool appendPlainForm(const QByteArray& plain);

private:
    std::unique_ptr<PeerSessionPrivate> d;
};
