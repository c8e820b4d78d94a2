#include "storage/peersession.h"

#include "storage/peersession_p.h"

#include "crypto/encryptor.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cstring>

namespace {

const char FileName[] = "session2.dat";
constexpr int CipherBlock = 8;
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
        d->entries.push_back(std::move(entry));
    }
}

bool PeerSession::loadSessions(const QString& directory, const QByteArray& key)
{
    const QString path = peerFilePath(directory);
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return loadSessions(&file, key);
}

bool PeerSession::saveSessions(const QString& directory, const QByteArray& key) const
{
    QByteArray cipher;
    if (!Encryptor::encrypt(Encryptor::Blowfish, plainForm(), key, cipher))
        return false;
    const QString path = peerFilePath(directory);
    if (path.isEmpty())
        return false;
    const bool fresh = !QFile::exists(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (fresh)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(cipher) != cipher.size())
        return false;
    return file.commit();
}

bool PeerSession::loadSessions(QIODevice* device, const QByteArray& key)
{
    if (!device || !device->isReadable())
        return false;
    const QByteArray cipher = device->readAll();
    QByteArray plain;
    if (!Encryptor::decrypt(Encryptor::Blowfish, cipher, key, plain))
        return false;
    return appendPlainForm(plain);
}

bool PeerSession::saveSessions(QIODevice* device, const QByteArray& key) const
{
    QByteArray cipher;
    if (!device || !device->isWritable()
        || !Encryptor::encrypt(Encryptor::Blowfish, plainForm(), key, cipher))
        return false;
    return device->write(cipher) == cipher.size();
}
