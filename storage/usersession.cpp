#include "storage/usersession.h"

#include "storage/setaside_p.h"
#include "storage/usersession_p.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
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

bool UserSessionPrivate::readCurrentFormat(
    QIODevice& device, std::vector<std::unique_ptr<UserSessionEntry>>& out)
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
        // The writer never stores an entry without an ID; such an entry could not be
        // reached anyway.
        if (!entry->ID.isEmpty())
            out.push_back(std::move(entry));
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

bool UserSessionPrivate::read(
    QIODevice& device, std::vector<std::unique_ptr<UserSessionEntry>>& out)
{
    const QByteArray head = device.read(MagicSize);
    if (head == QByteArray::fromRawData(Magic, MagicSize))
        return readCurrentFormat(device, out);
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

bool UserSessionPrivate::write(QIODevice& device) const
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
    out << count;
    static const QByteArray openField("\x01\x00", 2);
    static const QByteArray closedField("\x02\x00", 2);
    for (const auto& entry : entries) {
        if (entry->ID.isEmpty())
            continue;
        out << entry->ID << (entry->open ? openField : closedField) << entry->draft
            << entry->messages;
    }
    return out.status() == QDataStream::Ok;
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

bool UserSession::loadSessions(const QString& directory)
{
    d->corruptFilePath.clear();
    const QString path = sessionFilePath(directory);
    QFile file(path);
    if (path.isEmpty() || !file.exists()) {
        d->entries.clear();
        return true;
    }
    std::vector<std::unique_ptr<UserSessionEntry>> loaded;
    const bool ok = file.open(QIODevice::ReadOnly) && UserSessionPrivate::read(file, loaded);
    file.close();
    if (!ok) {
        // The file holds history we could not read. Move it out of the way before any save
        // can replace it; if even that fails, refuse to save over it.
        d->corruptFilePath = SetAside::keepAside(path);
        d->protectedFilePath = d->corruptFilePath.isEmpty() ? path : QString();
        return false;
    }
    d->entries.swap(loaded);
    return true;
}

bool UserSession::saveSessions(const QString& directory) const
{
    const QString path = sessionFilePath(directory);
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
    if (fresh) // the whole history of the user: readable by the user only
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!d->write(file))
        return false; // the temporary file is discarded, the old file stays
    return file.commit();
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
