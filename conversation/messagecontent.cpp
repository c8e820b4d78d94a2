#include "conversation/messagecontent.h"

#include "crypto/encryptor.h"
#include "net/largebuffer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Largest QByteArray Qt 5 can hold, with some room for the terminator and header.
constexpr qint64 MaxMessageSize = std::numeric_limits<int>::max() - 4096;

qsizetype findIn(
    const QByteArray& hay, qsizetype from, qsizetype to, const char* needle, size_t needleSize)
{
    if (from < 0 || to > hay.size() || from >= to)
        return -1;
    const char* base = hay.constData();
    const void* hit = memmem(base + from, size_t(to - from), needle, needleSize);
    return hit ? static_cast<const char*>(hit) - base : -1;
}

// Forward search that remembers its last answer. The conversions search for the same
// needles again and again from positions that only grow; reusing the previous hit (or the
// knowledge that there is none) keeps hostile inputs with many open tags linear.
class Finder {
public:
    Finder(const QByteArray& hay, const char* needle, size_t needleSize)
        : m_hay(hay)
        , m_needle(needle)
        , m_needleSize(needleSize)
    {
    }

    qsizetype from(qsizetype pos)
    {
        if (pos >= m_hay.size())
            return -1;
        if (m_searched && pos >= m_searchedFrom && (m_found < 0 || m_found >= pos))
            return m_found;
        m_searched = true;
        m_searchedFrom = pos;
        m_found = findIn(m_hay, pos, m_hay.size(), m_needle, m_needleSize);
        return m_found;
    }

private:
    const QByteArray& m_hay;
    const char* m_needle;
    size_t m_needleSize;
    bool m_searched = false;
    qsizetype m_searchedFrom = 0;
    qsizetype m_found = -1;
};

bool startsWithAt(const QByteArray& data, qsizetype pos, const char* text, qsizetype size)
{
    return pos >= 0 && pos + size <= data.size()
        && std::memcmp(data.constData() + pos, text, size) == 0;
}

// ---- outgoing -------------------------------------------------------------------------

struct Reference {
    qsizetype start = 0; // position of "<file>"
    qsizetype end = 0; // position right after "</file>"
    bool typed = false; // has a complete type element; untyped references are dropped
    bool image = false;
    QString path;
};

std::vector<Reference> findReferences(const QByteArray& local)
{
    std::vector<Reference> refs;
    Finder open(local, "<file>", 6);
    Finder close(local, "</file>", 7);
    qsizetype pos = 0;
    for (;;) {
        const qsizetype start = open.from(pos);
        if (start < 0)
            break;
        const qsizetype closeAt = close.from(start);
        if (closeAt < 0)
            break;
        Reference ref;
        ref.start = start;
        ref.end = closeAt + 7;
        // Name and type are looked up inside this reference only, so a reference that lacks
        // one never borrows it from the next reference.
        const qsizetype nameOpen = findIn(local, start, closeAt, "<name>", 6);
        const qsizetype nameClose =
            nameOpen < 0 ? -1 : findIn(local, nameOpen + 6, closeAt, "</name>", 7);
        if (nameClose >= 0) {
            QByteArray raw = local.mid(nameOpen + 6, nameClose - nameOpen - 6);
            const int nul = raw.indexOf('\0');
            if (nul >= 0)
                raw.truncate(nul);
            ref.path = QString::fromUtf8(raw);
        }
        const qsizetype typeOpen = findIn(local, start, closeAt, "<type>", 6);
        const qsizetype typeClose =
            typeOpen < 0 ? -1 : findIn(local, typeOpen + 6, closeAt, "</type>", 7);
        if (typeClose >= 0) {
            ref.typed = true;
            ref.image = local.at(typeOpen + 6) == 'i';
        }
        pos = ref.end;
        refs.push_back(std::move(ref));
    }
    return refs;
}

// The name as it travels: Latin-1, one '?' per character outside Latin-1. '>' also becomes
// '?': receivers end the opening tag at the first '>', so a '>' in the name would shift
// the data and corrupt the attachment on the other side.
QByteArray wireName(const QString& name)
{
    QByteArray out;
    out.reserve(name.size());
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            out.append('?');
            ++i;
        } else if (c.unicode() > 0xFF || c == QLatin1Char('>')) {
            out.append('?');
        } else {
            out.append(char(c.unicode()));
        }
    }
    return out;
}

QByteArray blockHeader(const Reference& ref, qint64 size)
{
    QByteArray header = ref.image ? QByteArrayLiteral("<D t=i l=") : QByteArrayLiteral("<D t=f l=");
    header.append(QByteArray::number(size));
    if (!ref.image && size >= 0) {
        header.append(" n=");
        header.append(wireName(QFileInfo(ref.path).fileName()));
        header.append('\0');
    }
    header.append(" >");
    return header;
}

// Opens a regular file for reading without ever blocking (a FIFO would wait for a writer
// in open()). Returns -1 for anything that is not a regular file.
int openRegularFile(const QString& path, qint64* size)
{
    if (path.isEmpty())
        return -1;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

qint64 readFully(int fd, char* dst, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, dst + done, size_t(qMin<qint64>(size - done, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

qint64 estimatedWireSize(const QByteArray& local, const std::vector<Reference>& refs)
{
    qint64 total = local.size();
    for (const Reference& ref : refs) {
        total += 64 + ref.path.size() * 2;
        struct stat st;
        const QByteArray native = QFile::encodeName(ref.path);
        if (ref.typed && !native.isEmpty() && ::stat(native.constData(), &st) == 0
            && S_ISREG(st.st_mode))
            total += st.st_size;
    }
    return total;
}

// Appends one data block: the header, then the file read straight into the output buffer.
void appendBlock(QByteArray& out, const Reference& ref)
{
    static const char closeTag[] = "</D>";
    qint64 size = 0;
    const int fd = openRegularFile(ref.path, &size);
    if (fd < 0) {
        out.append(blockHeader(ref, -1)).append(closeTag);
        return;
    }
    const QByteArray header = blockHeader(ref, size);
    const qint64 start = out.size();
    if (start + header.size() + size + 4 > MaxMessageSize) {
        // Too large to travel in one message at all; say so rather than cut it short.
        ::close(fd);
        out.append(blockHeader(ref, -1)).append(closeTag);
        return;
    }
    out.append(header);
    const qint64 dataAt = out.size();
    out.resize(int(dataAt + size));
    const qint64 got = readFully(fd, out.data() + dataAt, size);
    ::close(fd);
    if (got != size) {
        // The file shrank or a read failed: announce what was actually read, so that the
        // length in the tag always matches the bytes that follow it.
        const QByteArray shortHeader = blockHeader(ref, got);
        char* base = out.data();
        std::memmove(base + start + shortHeader.size(), base + dataAt, size_t(got));
        std::memcpy(base + start, shortHeader.constData(), size_t(shortHeader.size()));
        out.resize(int(start + shortHeader.size() + got));
    }
    out.append(closeTag);
}

// ---- incoming -------------------------------------------------------------------------

// A decimal number as the tag carries it; anything else, including an overflowing value,
// is not a number. Stops early so that a huge value costs nothing.
bool parseLength(const char* p, qsizetype size, qint64* value)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < size && (p[i] == '-' || p[i] == '+')) {
        negative = p[i] == '-';
        ++i;
    }
    if (i == size)
        return false;
    qint64 v = 0;
    for (; i < size; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        const int digit = p[i] - '0';
        if (v > (std::numeric_limits<qint64>::max() - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = negative ? -v : v;
    return true;
}

// Directional formatting characters: embeddings, overrides, isolates and marks. None has a
// use in a file name, and an override turns "gpj.exe" into what looks like "exe.jpg" in
// every file manager that shows the name.
bool isDirectionalControl(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E
        || u == 0x200F || u == 0x061C;
}

// The last path component of a sent name, without directional controls; empty when that
// leaves nothing usable.
QString lastPathComponent(const QString& name)
{
    QString base;
    for (const QChar c : name.midRef(name.lastIndexOf(QLatin1Char('/')) + 1)) {
        if (!isDirectionalControl(c))
            base += c;
    }
    if (base == QLatin1String(".") || base == QLatin1String(".."))
        return QString();
    return base;
}

// Writes a received attachment. Never follows a symbolic link and never blocks on a FIFO
// that happens to carry the name; a partly written file is removed.
bool writeAttachment(const QString& path, const char* data, qint64 size)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(qMin<qint64>(size - done, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const bool ok = ::close(fd) == 0 && done == size;
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

// Longest file name, in bytes of the file system's encoding, that common Linux file
// systems take.
constexpr int MaxFileNameBytes = 255;

// The name cut to MaxFileNameBytes, keeping a short extension and never splitting a
// character, so that the file keeps its data (an over-long name fails to open) and still
// opens with the right program.
QString shortenedName(const QString& name)
{
    if (QFile::encodeName(name).size() <= MaxFileNameBytes)
        return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
    const int budget = MaxFileNameBytes - int(QFile::encodeName(extension).size());
    QString stem = name.left(name.size() - extension.size());
    int bytes = 0;
    int keep = 0;
    while (keep < stem.size()) {
        const int step = stem.at(keep).isHighSurrogate() && keep + 1 < stem.size() ? 2 : 1;
        const int size = int(QFile::encodeName(stem.mid(keep, step)).size());
        if (bytes + size > budget)
            break;
        bytes += size;
        keep += step;
    }
    return stem.left(keep) + extension;
}

class CacheWriter {
public:
    explicit CacheWriter(const QString& directory)
        : m_directory(directory)
    {
    }

    // Stores the data under the name, in a folder of its own inside the cache, and returns
    // the reference for it. Every received file gets a new folder: a later file of the same
    // name, from whichever peer, can never replace the one an older message refers to.
    QByteArray store(bool image, const QString& name, const char* data, qint64 size)
    {
        if (m_directory.isEmpty())
            return QByteArray(); // nowhere to keep it
        if (!m_ready) {
            m_ready = QDir().mkpath(m_directory);
            // Names of attachments and of the peers who sent them: for the user only, also
            // when the folder was made by an older version.
            if (m_ready)
                QFile::setPermissions(m_directory,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // mkdtemp: a fresh folder with a unique name, readable by the user only.
        QByteArray folder = QFile::encodeName(m_directory + QLatin1String("/XXXXXXXX"));
        QString path;
        if (m_ready && ::mkdtemp(folder.data()))
            path = QFile::decodeName(folder) + QLatin1Char('/') + shortenedName(name);
        else
            path = m_directory + QLatin1Char('/') + shortenedName(name);
        // A failed write still leaves the reference, so the user sees that something was
        // sent even when it could not be kept.
        writeAttachment(path, data, size);
        QByteArray ref = image ? QByteArrayLiteral("<file><type>i</type><name>")
                               : QByteArrayLiteral("<file><type>f</type><name>");
        ref.append(path.toUtf8());
        ref.append("</name></file>");
        return ref;
    }

private:
    QString m_directory;
    bool m_ready = false;
};

} // namespace

QByteArray MessageContent::toWireForm(const QByteArray& localForm)
{
    const std::vector<Reference> refs = findReferences(localForm);
    if (refs.empty())
        return localForm;

    QByteArray out;
    // Size the output once so that each file is read straight into its final place.
    const qint64 estimate = estimatedWireSize(localForm, refs);
    if (estimate <= MaxMessageSize) {
        out.reserve(int(estimate));
        LargeBuffer::adviseHugePages(out.data(), out.capacity());
    }
    qsizetype pos = 0;
    for (const Reference& ref : refs) {
        out.append(localForm.constData() + pos, int(ref.start - pos));
        if (ref.typed)
            appendBlock(out, ref);
        pos = ref.end;
    }
    out.append(localForm.constData() + pos, int(localForm.size() - pos));
    return out;
}

QByteArray MessageContent::toLocalForm(const QByteArray& wireForm, const QString& cacheDirectory)
{
    const QByteArray& in = wireForm;
    const qsizetype size = in.size();
    Finder tagFinder(in, "<D t=", 5);
    Finder gtFinder(in, ">", 1);
    Finder lengthFinder(in, "l=", 2);
    Finder blankFinder(in, " ", 1);
    Finder nameFinder(in, "n=", 2);
    Finder nulFinder(in, "", 1);
    Finder closeFinder(in, "</D>", 4);
    CacheWriter cache(cacheDirectory);

    QByteArray out;
    qsizetype pos = 0;

    for (;;) {
        const qsizetype tag = tagFinder.from(pos);
        if (tag < 0)
            break;
        const qsizetype gt = gtFinder.from(tag + 5);
        if (gt < 0)
            break;
        out.append(in.constData() + pos, int(tag - pos));

        qint64 length = 0;
        bool numeric = false;
        const qsizetype lengthAt = lengthFinder.from(tag);
        if (lengthAt >= 0) {
            const qsizetype valueAt = lengthAt + 2;
            const qsizetype blank = blankFinder.from(valueAt);
            const qsizetype valueEnd = blank < 0 ? size : blank;
            numeric = parseLength(in.constData() + valueAt, valueEnd - valueAt, &length);
            if (!numeric)
                length = 0;
        }
        const bool image = in.at(tag + 5) == 'i';

        QString name;
        const qsizetype nameAt = nameFinder.from(tag);
        if (nameAt >= 0 && nameAt < gt) {
            const qsizetype nul = nulFinder.from(nameAt + 2);
            const qsizetype nameEnd = nul < 0 ? size : nul;
            name = QString::fromUtf8(in.constData() + nameAt + 2, int(nameEnd - nameAt - 2));
        }

        const qsizetype dataAt = gt + 1;
        if (numeric && length == 0 && !startsWithAt(in, dataAt, "</D>", 4)) {
            // Bytes where an empty block should end: the length is wrong, see below.
            // With no "</D>" anywhere after it, what follows is taken as text.
            const qsizetype close = closeFinder.from(dataAt);
            if (close >= 0)
                out.append(MessageContent::damagedNotice(image, name).toUtf8());
            pos = close < 0 ? dataAt : close + 4;
            continue;
        }
        if (length <= 0) {
            // A block without data: a missing file (-1), an empty file (0) or a broken
            // length. An empty file still arrives, as an empty file; the others leave no
            // reference. The block's own "</D>" is consumed when it follows right away,
            // so no protocol debris shows in the text.
            if (numeric && length == 0 && !image) {
                const QString base = lastPathComponent(name);
                if (!base.isEmpty())
                    out.append(cache.store(false, base, in.constData(), 0));
            }
            pos = dataAt;
            if (startsWithAt(in, pos, "</D>", 4))
                pos += 4;
            continue;
        }
        // A block ends with "</D>" right after its data. When it does not, the declared
        // length is wrong (too short, too long, or running past the end of the message),
        // and the bytes taken for data may hold the rest of the text and further blocks.
        // The attachment is then not kept: a plain notice stands in its place and reading
        // goes on after the first "</D>" behind the tag, the block's most likely end.
        const bool fits = length <= size - dataAt;
        const qsizetype dataEnd = fits ? dataAt + length : size;
        if (!fits || !startsWithAt(in, dataEnd, "</D>", 4)) {
            const qsizetype close = closeFinder.from(dataAt);
            if (close >= 0 || !fits) {
                out.append(MessageContent::damagedNotice(image, name).toUtf8());
                if (close < 0) {
                    pos = size; // the rest is the block's partial data
                    break;
                }
                pos = close + 4;
                continue;
            }
            // No "</D>" anywhere after a length that fits: the data is there, only the
            // closing tag is missing; what follows the data stays text.
        }

        const char* data = in.constData() + dataAt;
        if (image) {
            const QByteArray digest =
                Encryptor::sha256(QByteArray::fromRawData(data, int(length))).toHex();
            if (!digest.isEmpty())
                out.append(cache.store(true, QString::fromLatin1(digest), data, length));
        } else {
            const QString base = lastPathComponent(name);
            if (!base.isEmpty())
                out.append(cache.store(false, base, data, length));
        }
        pos = startsWithAt(in, dataEnd, "</D>", 4) ? dataEnd + 4 : dataEnd;
    }
    if (pos == 0)
        return wireForm;
    if (pos < size)
        out.append(in.constData() + pos, int(size - pos));
    return out;
}

QString MessageContent::damagedNotice(bool image, const QString& name)
{
    const QString base = lastPathComponent(name);
    if (image || base.isEmpty())
        return QCoreApplication::translate("MessageContent",
            "[Part of this message could not be read: an attachment arrived damaged.]");
    return QCoreApplication::translate("MessageContent",
        "[Part of this message could not be read: the file \"%1\" arrived damaged.]")
        .arg(base);
}
