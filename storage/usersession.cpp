#include "storage/usersession.h"

#include "crypto/encryptor.h"
#include "storage/sessionjournal_p.h"
#include "storage/setaside_p.h"
#include "storage/usersession_p.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

const char FileName[] = "session.dat";
const char Magic[] = "ParloxSesnList"; // followed by the format version byte
constexpr int MagicSize = 14;
const char FormatVersion = 0x02;
// Smallest encoding of one entry: ID, open field and draft (4 bytes each when empty) and an
// empty message-record block (4 + 14, 4 + 1, 4).
constexpr qint64 MinEntrySize = 4 + 4 + 4 + 27;

QString sessionFilePath(const QString& directory)
{
    if (directory.isEmpty())
        return QString();
    const QDir dir(directory);
    return dir.exists() ? dir.filePath(QLatin1String(FileName)) : QString();
}

qsizetype readUntil(
    const QByteArray& data, qsizetype pos, const QByteArray& delimiter, QByteArray* field)
{
    const qsizetype at = data.indexOf(delimiter, int(pos));
    const qsizetype end = at < 0 ? data.size() : at;
    *field = data.mid(int(pos), int(end - pos));
    return at < 0 ? data.size() : at + delimiter.size();
}

// Differs from the magic in at most a quarter of its bytes.
bool resemblesMagic(const QByteArray& head)
{
    if (head.size() < MagicSize)
        return false;
    int differing = 0;
    for (int i = 0; i < MagicSize; ++i)
        differing += head.at(i) != Magic[i] ? 1 : 0;
    return differing <= MagicSize / 4;
}

// An ID of the older format: printable UTF-8 text (empty IDs are skipped by the reader).
bool isPlausibleOlderID(const QByteArray& id)
{
    const QString text = QString::fromUtf8(id);
    if (text.toUtf8() != id)
        return false; // not valid UTF-8
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::ReplacementCharacter;
    });
}

UserSessionEntry& emptyEntry()
{
    static UserSessionEntry empty;
    // Hand it out clean: whatever a caller wrote to it last time is not part of any store.
    empty.ID.clear();
    empty.open = false;
    empty.draft.clear();
    empty.messages.clearRecords();
    return empty;
}

} // namespace

bool UserSessionPrivate::readCurrentFormat(QIODevice& device,
    std::vector<std::unique_ptr<UserSessionEntry>>& out, QByteArray* journalToken)
{
    char version = 0;
    if (!device.getChar(&version) || version != FormatVersion)
        return false;
    QDataStream in(&device);
    in.setByteOrder(QDataStream::LittleEndian);
    qint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count < 0)
        return false;
    if (!device.isSequential() && count > device.bytesAvailable() / MinEntrySize)
        return false;
    for (qint32 i = 0; i < count; ++i) {
        auto entry = std::make_unique<UserSessionEntry>();
        QByteArray openField;
        in >> entry->ID >> openField >> entry->draft >> entry->messages;
        if (in.status() != QDataStream::Ok)
            return false;
        entry->open = !openField.isEmpty() && openField.at(0) == 0x01;
        // The writer stores no conversation without an ID; such an entry could not be
        // reached anyway. One may carry the token of the journal beside the file.
        if (!entry->ID.isEmpty())
            out.push_back(std::move(entry));
        else if (journalToken
            && entry->draft.size() == SessionJournal::TokenMarkerSize + SessionJournal::TokenSize
            && entry->draft.startsWith(QByteArray::fromRawData(
                SessionJournal::TokenMarker, SessionJournal::TokenMarkerSize)))
            *journalToken = entry->draft.mid(SessionJournal::TokenMarkerSize);
    }
    // Anything after the last entry means the count or an entry is damaged.
    return device.atEnd();
}

// The open field of the older format is a flag byte; a longer field means the bytes are
// not that format at all.
constexpr int MaxOlderOpenField = 4;

bool UserSessionPrivate::readOlderFormat(
    const QByteArray& data, std::vector<std::unique_ptr<UserSessionEntry>>& out)
{
    static const QByteArray delimiter("\x07\x07\x07\x07", 4);
    const qsizetype size = data.size();
    qsizetype pos = 0;
    while (size - pos >= 8) {
        QByteArray idField = data.mid(int(pos), 8);
        pos += 8;
        const int nul = idField.indexOf('\0');
        if (nul >= 0) {
            // Padding is NUL (or blank) to the end of the field.
            for (int i = nul; i < idField.size(); ++i) {
                if (idField.at(i) != '\0' && idField.at(i) != ' ')
                    return false;
            }
            idField.truncate(nul);
        }
        const QByteArray trimmed = idField.trimmed();
        if (!isPlausibleOlderID(trimmed))
            return false;
        const QString id = QString::fromUtf8(trimmed);
        if (pos == size)
            break;
        if (id.isEmpty())
            continue;

        const int openEnd = data.indexOf('\0', int(pos));
        if ((openEnd < 0 ? size : openEnd) - pos > MaxOlderOpenField)
            return false;
        const bool open = openEnd != int(pos) && data.at(int(pos)) == 0x01;
        pos = openEnd < 0 ? size : openEnd + 1;
        if (pos >= size)
            break;

        auto entry = std::make_unique<UserSessionEntry>();
        entry->ID = id;
        entry->open = open;
        pos = readUntil(data, pos, delimiter, &entry->draft);
        QByteArray history;
        pos = readUntil(data, pos, delimiter, &history);
        if (!history.isEmpty()) {
            MessageRecord record;
            record.content = history;
            entry->messages.addRecord(record);
        }
        out.push_back(std::move(entry));
    }
    return true;
}

bool UserSessionPrivate::read(QIODevice& device,
    std::vector<std::unique_ptr<UserSessionEntry>>& out, QByteArray* journalToken)
{
    const QByteArray head = device.read(MagicSize);
    if (head == QByteArray::fromRawData(Magic, MagicSize))
        return readCurrentFormat(device, out, journalToken);
    // A header with a few damaged bytes is a damaged file of the current format, not a file
    // of the older one: read as that, its history would come back as one empty conversation.
    if (resemblesMagic(head))
        return false;
    // No magic: the older format, which has no header; read it from the start.
    QByteArray all;
    if (!device.isSequential() && device.seek(0))
        all = device.readAll();
    else
        all = head + device.readAll();
    return readOlderFormat(all, out);
}

bool UserSessionPrivate::write(QIODevice& device, const QByteArray& journalToken) const
{
    QByteArray header(Magic, MagicSize);
    header.append(FormatVersion);
    if (device.write(header) != header.size())
        return false;
    QDataStream out(&device);
    out.setByteOrder(QDataStream::LittleEndian);
    qint32 count = 0;
    for (const auto& entry : entries)
        count += entry->ID.isEmpty() ? 0 : 1;
    if (!journalToken.isEmpty())
        ++count;
    out << count;
    static const QByteArray openField("\x01\x00", 2);
    static const QByteArray closedField("\x02\x00", 2);
    for (const auto& entry : entries) {
        if (entry->ID.isEmpty())
            continue;
        out << entry->ID << (entry->open ? openField : closedField) << entry->draft
            << entry->messages;
    }
    if (!journalToken.isEmpty()) {
        // Last, so that the conversations' order is the same for every reader; readers that
        // know nothing of journals skip an entry without ID.
        const QByteArray marker =
            QByteArray(SessionJournal::TokenMarker, SessionJournal::TokenMarkerSize) + journalToken;
        out << QString() << closedField << marker << MessageStore();
    }
    return out.status() == QDataStream::Ok;
}

bool UserSessionPrivate::mayWrite(const QString& path) const
{
    if (!protectedFilePath.isEmpty() && protectedFilePath == path && QFile::exists(path)) {
        const QString aside = SetAside::keepAside(path);
        if (aside.isEmpty())
            return false;
        corruptFilePath = aside;
        protectedFilePath.clear();
    }
    return true;
}

bool UserSessionPrivate::fold(const QString& directory)
{
    journalPath.clear();
    const QString path = sessionFilePath(directory);
    if (path.isEmpty())
        return false;
    const QByteArray token = Encryptor::randomBytes(SessionJournal::TokenSize);
    if (token.size() != SessionJournal::TokenSize)
        return false;
    {
        const bool fresh = !QFile::exists(path);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        if (fresh)
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (!write(file, token) || !file.commit())
            return false;
    }
    // The file is whole with the new token: an old journal no longer applies to it, so a
    // stop before the next step loses nothing.
    SessionJournal::markWritten(*this);
    const QString journal = QDir(directory).filePath(SessionJournal::fileName());
    QSaveFile file(journal);
    if (!file.open(QIODevice::WriteOnly))
        return true; // saved whole; the next save writes it whole again
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray head = SessionJournal::header(token);
    if (file.write(head) != head.size() || !file.commit())
        return true;
    journalPath = journal;
    journalSize = head.size();
    // Folded again once the journal holds about a quarter of what the file does: the
    // whole write is paid rarely, and a load replays little.
    foldSize = qMax<qint64>(4 * 1024 * 1024, QFileInfo(path).size() / 4);
    return true;
}

UserSession::UserSession()
    : d(std::make_unique<UserSessionPrivate>())
{
}

UserSession::~UserSession() = default;

int UserSession::sessionCount() const
{
    return int(d->entries.size());
}

bool UserSession::existSession(const QString& ID) const
{
    return SessionEntries::find(d->entries, ID) != nullptr;
}

void UserSession::addSession(const QString& ID)
{
    SessionEntries::add(d->entries, ID);
}

void UserSession::removeSession(const QString& ID)
{
    SessionEntries::remove(d->entries, ID);
}

void UserSession::clearSessions()
{
    d->entries.clear();
}

UserSessionEntry& UserSession::getSession(const QString& ID)
{
    UserSessionEntry* entry = SessionEntries::find(d->entries, ID);
    return entry ? *entry : emptyEntry();
}

QStringList UserSession::sessionIDs() const
{
    QStringList ids;
    ids.reserve(int(d->entries.size()));
    for (const auto& entry : d->entries)
        ids.append(entry->ID);
    return ids;
}

UserSessionEntry& UserSession::firstOpenSession()
{
    for (const auto& entry : d->entries) {
        if (entry->open)
            return *entry;
    }
    return emptyEntry();
}

namespace {

QString journalFilePath(const QString& directory)
{
    return QDir(directory).filePath(SessionJournal::fileName());
}

// Keeps a damaged journal as it was, under the name every damaged file gets, and leaves in
// its place the records that could be read. Returns where the damaged one went.
QString keepDamagedJournal(const QString& journal, qint64 goodLength)
{
    const QString good = journal + QLatin1String(".good");
    QFile::remove(good);
    if (!QFile::copy(journal, good))
        return QString();
    const QString aside = SetAside::keepAside(journal);
    if (aside.isEmpty() || !QFile::resize(good, goodLength) || !QFile::rename(good, journal)) {
        QFile::remove(good);
        return aside;
    }
    QFile::setPermissions(journal, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return aside;
}

} // namespace

bool UserSession::loadSessions(const QString& directory)
{
    d->corruptFilePath.clear();
    d->damagedJournalPath.clear();
    d->journalPath.clear();
    d->written.clear();
    const QString path = sessionFilePath(directory);
    QFile file(path);
    if (path.isEmpty() || !file.exists()) {
        d->entries.clear();
        return true;
    }
    std::vector<std::unique_ptr<UserSessionEntry>> loaded;
    QByteArray token;
    const bool ok =
        file.open(QIODevice::ReadOnly) && UserSessionPrivate::read(file, loaded, &token);
    file.close();
    const QString journal = journalFilePath(directory);
    if (!ok) {
        // The file holds history we could not read. Move it out of the way before any save
        // can replace it; if even that fails, refuse to save over it. Its journal goes with
        // it: it means nothing without the file.
        d->corruptFilePath = SetAside::keepAside(path);
        d->protectedFilePath = d->corruptFilePath.isEmpty() ? path : QString();
        if (!token.isEmpty() && QFile::exists(journal))
            d->damagedJournalPath = SetAside::keepAside(journal);
        return false;
    }
    d->entries.swap(loaded);

    // What changed after the file was written whole, when the journal is the file's own.
    QFile journalFile(journal);
    if (!token.isEmpty() && journalFile.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = journalFile.readAll();
        journalFile.close();
        const SessionJournal::Replay replay = SessionJournal::replay(bytes, *this, token);
        if (!replay.headerValid) {
            d->damagedJournalPath = SetAside::keepAside(journal);
        } else if (replay.token == token) {
            // A cut or damaged tail loses at most the record being written when it stopped.
            if (replay.damaged)
                d->damagedJournalPath = keepDamagedJournal(journal, replay.goodLength);
            if (!replay.damaged || !d->damagedJournalPath.isEmpty()) {
                d->journalPath = journal;
                d->journalSize = replay.goodLength;
                d->foldSize = qMax<qint64>(4 * 1024 * 1024, QFileInfo(path).size() / 4);
            }
        }
    }
    SessionJournal::markWritten(*d);
    return true;
}

bool UserSession::saveSessions(const QString& directory) const
{
    const QString path = sessionFilePath(directory);
    if (path.isEmpty() || !d->mayWrite(path))
        return false;
    const bool fresh = !QFile::exists(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (fresh) // the whole history of the user: readable by the user only
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!d->write(file))
        return false; // the temporary file is discarded, the old file stays
    if (!file.commit())
        return false;
    // Written whole without a token: no journal applies to it any more.
    QFile::remove(journalFilePath(directory));
    d->journalPath.clear();
    return true;
}

bool UserSession::saveChanges(const QString& directory)
{
    const QString path = sessionFilePath(directory);
    if (path.isEmpty() || !d->mayWrite(path))
        return false;
    const QString journal = journalFilePath(directory);
    if (d->journalPath != journal || d->journalSize >= d->foldSize)
        return d->fold(directory);
    QByteArray records;
    if (!SessionJournal::changes(*d, &records))
        return d->fold(directory);
    if (records.isEmpty())
        return true;
    // One write for all records of this save; each record is whole or shows as a cut one.
    QFile file(journal);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)
        || file.size() != d->journalSize || file.write(records) != records.size()) {
        file.close();
        return d->fold(directory);
    }
    file.close();
    d->journalSize += records.size();
    SessionJournal::markWritten(*d);
    return true;
}

bool UserSession::compactSessions(const QString& directory)
{
    const QString path = sessionFilePath(directory);
    return !path.isEmpty() && d->mayWrite(path) && d->fold(directory);
}

QString UserSession::damagedJournalPath() const
{
    return d->damagedJournalPath;
}

bool UserSession::loadSessions(QIODevice* device)
{
    std::vector<std::unique_ptr<UserSessionEntry>> loaded;
    if (!device || !device->isReadable() || !UserSessionPrivate::read(*device, loaded))
        return false;
    d->entries.swap(loaded);
    return true;
}

bool UserSession::saveSessions(QIODevice* device) const
{
    return device && device->isWritable() && d->write(*device);
}

QString UserSession::corruptFilePath() const
{
    return d->corruptFilePath;
}
