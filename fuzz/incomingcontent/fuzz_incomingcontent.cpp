// Feeds arbitrary received messages to the incoming conversion. Attachments land in a
// throw-away cache inside a fresh mkdtemp() directory under /tmp; after every run the files
// in that cache are deleted one by one (inputs are small, so are the writes). Checks that the
// text equals the plain reading in naiveincoming.h and that nothing is written outside the
// cache directory.
//
// Nothing here ever removes a directory tree: a recursive removal of a path that turned out
// empty would take the current directory with it.

#include "conversation/messagecontent.h"
#include "naiveincoming.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char Prefix[] = "/tmp/parlox-fuzz-incoming-";

// Plain character arrays: they outlive every destructor, so the exit handler can use them.
char g_root[64];
char g_cache[80];

void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Deletes what the conversion makes: one folder per attachment right inside the cache, each
// holding one file (or link, or FIFO). Goes one level down and no further.
void emptyCache()
{
    const QString cache = QString::fromLocal8Bit(g_cache);
    if (!cache.startsWith(QLatin1String(Prefix)) || !cache.endsWith(QLatin1String("/cache")))
        fail("refusing to clean a directory that is not the fuzz cache");
    const QDir::Filters all = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    for (const QString& folder : QDir(cache).entryList(all)) {
        const QString path = cache + QLatin1Char('/') + folder;
        for (const QString& name : QDir(path).entryList(all))
            ::unlink(QFile::encodeName(path + QLatin1Char('/') + name).constData());
        ::rmdir(QFile::encodeName(path).constData());
        ::unlink(QFile::encodeName(path).constData());
    }
}

// The real output with every attachment folder written as the naive reading writes it.
QByteArray withPlainFolders(const QByteArray& local, const QString& cache)
{
    const QByteArray prefix = cache.toUtf8() + '/';
    QByteArray out;
    int pos = 0;
    for (int at; (at = local.indexOf(prefix, pos)) >= 0;) {
        const int folder = at + prefix.size();
        out += local.mid(pos, folder - pos);
        pos = folder;
        if (local.mid(folder + 8, 1) == "/" && !local.mid(folder, 8).contains('/')) {
            out += "XXXXXXXX";
            pos = folder + 8;
        }
    }
    return out + local.mid(pos);
}

void removeScratch()
{
    if (std::strncmp(g_root, Prefix, sizeof(Prefix) - 1) != 0)
        return;
    emptyCache();
    ::rmdir(g_cache);
    ::rmdir(g_root); // only succeeds when empty
}

void setUp()
{
    std::snprintf(g_root, sizeof(g_root), "%sXXXXXX", Prefix);
    if (!::mkdtemp(g_root))
        fail("cannot create the scratch directory");
    std::snprintf(g_cache, sizeof(g_cache), "%s/cache", g_root);
    std::atexit(removeScratch);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (g_root[0] == '\0')
        setUp();
    const QString root = QString::fromLocal8Bit(g_root);
    const QString cache = QString::fromLocal8Bit(g_cache);
    const QByteArray wire(reinterpret_cast<const char*>(bytes), int(size));

    const QByteArray local = MessageContent::toLocalForm(wire, cache);
    if (withPlainFolders(local, cache) != naiveToLocalForm(wire, cache))
        fail("incoming conversion differs from the plain reading");
    const QStringList around =
        QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (!(around.isEmpty() || around == QStringList { QStringLiteral("cache") }))
        fail("wrote outside the cache directory");
    const QDir::Filters all = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    for (const QString& folder : QDir(cache).entryList(all)) {
        const QString path = cache + QLatin1Char('/') + folder;
        if (!QFileInfo(path).isDir() || QDir(path).entryList(all).size() > 1
            || !QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            fail("an attachment outside a folder of its own");
    }
    emptyCache();
    return 0;
}
