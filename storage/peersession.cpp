#include "storage/peersession.h"

#include "crypto/encryptor.h"
#include "storage/peersession_p.h"
#include "storage/setaside_p.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cstring>

namespace {

const char FileName[] = "session2.dat";
constexpr int CipherBlock = 8;

// Current file layout:
//   "ParloxPeerList" (14 bytes), format version 0x02,
//   HMAC-SHA256 (32 bytes) of the 15 header bytes and the ciphertext, under a key derived
//     from the storage key,
//   the plain form (below), Blowfish-encrypted under the storage key.
// Files of the first version are the bare ciphertext; they are still read. Blowfish alone
// does not notice damage: a flipped bit changes one block into other bytes that often still
// parse, so the MAC is checked before anything is decrypted.
const char Magic[] = "ParloxPeerList";
constexpr int MagicSize = 14;
const char FormatVersion = 0x02;
constexpr int HeaderSize = MagicSize + 1;
constexpr int MacSize = 32;

QByteArray header()
{
    QByteArray head(Magic, MagicSize);
    head.append(FormatVersion);
    return head;
}

QByteArray macKey(const QByteArray& storageKey)
{
    return Encryptor::hmacSha256(QByteArrayLiteral("ParloxPeerList integrity"), storageKey);
}

QByteArray fileMac(const QByteArray& storageKey, const char* head, const char* cipher, int size)
{
    QByteArray message(head, HeaderSize);
    message.append(cipher, size);
    return Encryptor::hmacSha256(message, macKey(storageKey));
}

bool sameBytes(const char* a, const char* b, int size)
{
    unsigned char diff = 0;
    for (int i = 0; i < size; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The file content for the plain form; empty when the key cannot encrypt.
QByteArray sealFile(const QByteArray& plain, const QByteArray& storageKey)
{
    QByteArray cipher;
    if (storageKey.size() < 16
        || !Encryptor::encrypt(Encryptor::Blowfish, plain, storageKey, cipher))
        return QByteArray();
    QByteArray file = header();
    file.append(fileMac(storageKey, file.constData(), cipher.constData(), cipher.size()));
    file.append(cipher);
    return file;
}

// The plain form inside a file of either version; false when the file is damaged or the key
// is not the one it was written with.
bool openFile(const QByteArray& file, const QByteArray& storageKey, QByteArray* plain)
{
    if (file.startsWith(header())) {
        if (file.size() < HeaderSize + MacSize || storageKey.size() < 16)
            return false;
        const char* cipher = file.constData() + HeaderSize + MacSize;
        const int cipherSize = file.size() - HeaderSize - MacSize;
        const QByteArray mac = fileMac(storageKey, file.constData(), cipher, cipherSize);
        if (!sameBytes(mac.constData(), file.constData() + HeaderSize, MacSize))
            return false;
        return Encryptor::decrypt(
            Encryptor::Blowfish, QByteArray::fromRawData(cipher, cipherSize), storageKey, *plain);
    }
    return Encryptor::decrypt(Encryptor::Blowfish, file, storageKey, *plain);
}
const char Escape = '\\';

QString peerFilePath(const QString& directory)
{
    if (directory.isEmpty())
        return QString();
    const QDir dir(directory);
    return dir.exists() ? dir.filePath(QLatin1String(FileName)) : QString();
}

void appendEscaped(QByteArray& out, const QByteArray& field)
{
    for (const char c : field) {
        if (c == '\0') {
            out.append(Escape).append('0');
        } else {
            if (c == Escape)
                out.append(Escape);
            out.append(c);
        }
    }
    out.append('\0');
}

bool unescape(const char* p, qsizetype size, QByteArray* field)
{
    field->clear();
    field->reserve(int(size));
    for (qsizetype i = 0; i < size; ++i) {
        if (p[i] != Escape) {
            field->append(p[i]);
            continue;
        }
        if (++i == size)
            return false;
        if (p[i] == '0')
            field->append('\0');
        else if (p[i] == Escape)
            field->append(Escape);
        else
            return false;
    }
    return true;
}

bool parseState(const QByteArray& text, int* state)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // Only the form the writer produces; rejects blanks, signs like "+1", leading zeros.
    if (!ok || QByteArray::number(value) != text)
        return false;
    *state = value;
    return true;
}

PeerSessionEntry& emptyEntry()
{
    static PeerSessionEntry empty;
    empty = PeerSessionEntry();
    return empty;
}

} // namespace

PeerSession::PeerSession()
    : d(std::make_unique<PeerSessionPrivate>())
{
}

PeerSession::~PeerSession() = default;

int PeerSession::sessionCount() const
{
    return int(d->entries.size());
}

bool PeerSession::existSession(const QString& ID) const
{
    return SessionEntries::find(d->entries, ID) != nullptr;
}

void PeerSession::addSession(const QString& ID)
{
    SessionEntries::add(d->entries, ID);
}

void PeerSession::removeSession(const QString& ID)
{
    SessionEntries::remove(d->entries, ID);
}

void PeerSession::clearSessions()
{
    d->entries.clear();
}

PeerSessionEntry& PeerSession::getSession(const QString& ID)
{
    PeerSessionEntry* entry = SessionEntries::find(d->entries, ID);
    return entry ? *entry : emptyEntry();
}

// Plain form of "session2.dat", the bytes that are Blowfish-encrypted:
//   per entry, in store order:  ID (UTF-8) 00  key 00  data 00  state 00
//   then the end marker:        00
//   then padding:               00 bytes up to the next multiple of 8 (0 to 7 of them),
//                               since Blowfish only takes whole 8-byte blocks.
// Within ID, key and data, a 5C byte is written as 5C 5C and a 00 byte as 5C 30, so no field
// ever contains the 00 that ends it (a random 16-byte key holds a 00 in about one case of
// sixteen). state is written as decimal ASCII digits, with a leading '-' when negative.
// Reading stops successfully at the end marker when every byte after it is 00. Key and data
// may be empty (a new entry has no data); an entry with an empty ID, a field without its
// terminating 00, a bad escape, a state that is not a decimal number, or content without an
// end marker is damage.
QByteArray PeerSession::plainForm() const
{
    QByteArray plain;
    for (const auto& entry : d->entries) {
        if (entry->ID.isEmpty())
            continue;
        appendEscaped(plain, entry->ID.toUtf8());
        appendEscaped(plain, entry->key);
        appendEscaped(plain, entry->data);
        plain.append(QByteArray::number(entry->state)).append('\0');
    }
    plain.append('\0');
    const int padding = (CipherBlock - plain.size() % CipherBlock) % CipherBlock;
    plain.append(QByteArray(padding, '\0'));
    return plain;
}

bool PeerSession::appendPlainForm(const QByteArray& plain)
{
    SessionEntries::List<PeerSessionEntry> read;
    if (!PeerSessionPrivate::parsePlainForm(plain, read))
        return false;
    for (auto& entry : read)
        d->entries.push_back(std::move(entry));
    return true;
}

bool PeerSessionPrivate::parsePlainForm(
    const QByteArray& plain, SessionEntries::List<PeerSessionEntry>& out)
{
    const char* p = plain.constData();
    const qsizetype size = plain.size();
    qsizetype pos = 0;
    for (;;) {
        if (pos >= size)
            return false; // no end marker: cut short
        if (p[pos] == '\0')
            return std::all_of(p + pos, p + size, [](char c) { return c == '\0'; });

        QByteArray fields[4];
        for (QByteArray& field : fields) {
            const void* nul = std::memchr(p + pos, 0, size_t(size - pos));
            if (!nul)
                return false;
            const qsizetype end = static_cast<const char*>(nul) - p;
            field = QByteArray(p + pos, int(end - pos));
            pos = end + 1;
        }
        auto entry = std::make_unique<PeerSessionEntry>();
        QByteArray id;
        if (!unescape(fields[0].constData(), fields[0].size(), &id)
            || !unescape(fields[1].constData(), fields[1].size(), &entry->key)
            || !unescape(fields[2].constData(), fields[2].size(), &entry->data)
            || !parseState(fields[3], &entry->state))
            return false;
        // With the explicit size: the QByteArray overload would stop at an (escaped) NUL.
        entry->ID = QString::fromUtf8(id.constData(), id.size());
        if (entry->ID.isEmpty())
            return false;
        out.push_back(std::move(entry));
    }
}

bool PeerSession::loadSessions(const QString& directory, const QByteArray& key)
{
    d->corruptFilePath.clear();
    const QString path = peerFilePath(directory);
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    const bool ok = loadSessions(&file, key);
    file.close();
    if (!ok) {
        // Damaged, or written under another key: either way nothing of it can be used, and
        // the next save must not replace it.
        d->corruptFilePath = SetAside::keepAside(path);
        d->protectedFilePath = d->corruptFilePath.isEmpty() ? path : QString();
    }
    return ok;
}

bool PeerSession::saveSessions(const QString& directory, const QByteArray& key) const
{
    const QByteArray content = sealFile(plainForm(), key);
    if (content.isEmpty())
        return false;
    const QString path = peerFilePath(directory);
    if (path.isEmpty())
        return false;
    if (!d->protectedFilePath.isEmpty() && d->protectedFilePath == path && QFile::exists(path)) {
        const QString aside = SetAside::keepAside(path);
        if (aside.isEmpty())
            return false;
        d->corruptFilePath = aside;
        d->protectedFilePath.clear();
    }
    const bool fresh = !QFile::exists(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (fresh)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(content) != content.size())
        return false;
    return file.commit();
}

bool PeerSession::loadSessions(QIODevice* device, const QByteArray& key)
{
    if (!device || !device->isReadable())
        return false;
    QByteArray plain;
    if (!openFile(device->readAll(), key, &plain))
        return false;
    return appendPlainForm(plain);
}

bool PeerSession::saveSessions(QIODevice* device, const QByteArray& key) const
{
    if (!device || !device->isWritable())
        return false;
    const QByteArray content = sealFile(plainForm(), key);
    return !content.isEmpty() && device->write(content) == content.size();
}

QString PeerSession::corruptFilePath() const
{
    return d->corruptFilePath;
}
