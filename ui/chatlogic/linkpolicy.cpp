#include "ui/chatlogic/linkpolicy.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>

namespace {

// Types whose default programs show or play the file and do nothing else with it: pictures,
// documents, sound and video. Everything else a peer sends (programs, scripts, desktop
// entries, installers, archives, web pages, drawings, PostScript, playlists and launch files
// that make the handler fetch or run more) is never handed to the desktop, only its folder.
const char* const ViewerTypes[] = {
    // pictures
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/bmp",
    "image/webp",
    "image/tiff",
    "image/heif",
    "image/avif",
    // documents
    "application/pdf",
    "text/plain",
    "text/csv",
    "text/markdown",
    "application/rtf",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/epub+zip",
    // sound
    "audio/mpeg",
    "audio/ogg",
    "audio/x-vorbis+ogg",
    "audio/x-opus+ogg",
    "audio/flac",
    "audio/x-flac",
    "audio/x-wav",
    "audio/vnd.wave",
    "audio/mp4",
    "audio/x-m4a",
    "audio/aac",
    "audio/webm",
    // video
    "video/mp4",
    "video/webm",
    "video/x-matroska",
    "video/ogg",
    "video/quicktime",
    "video/x-msvideo",
    "video/mpeg",
};

bool isViewerType(const QMimeType& type)
{
    if (!type.isValid())
        return false;
    QStringList names = type.aliases();
    names.prepend(type.name());
    for (const QString& name : qAsConst(names)) {
        for (const char* viewer : ViewerTypes) {
            if (name == QLatin1String(viewer))
                return true;
        }
    }
    return false;
}

// Reads the groups of a freedesktop.org key file that map types to desktop entries
// ("image/png=a.desktop;b.desktop;"), calling take(group, type, entries) for each line.
template<typename Take>
void readAssociations(const QString& path, Take take)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream in(&file);
    in.setCodec("UTF-8");
    QString group;
    QString line;
    while (in.readLineInto(&line)) {
        const QStringRef text = line.midRef(0).trimmed();
        if (text.startsWith(QLatin1Char('['))) {
            group = text.mid(1, text.size() - 2).toString();
            continue;
        }
        const int equals = text.indexOf(QLatin1Char('='));
        if (equals <= 0 || text.startsWith(QLatin1Char('#')))
            continue;
        take(group, text.left(equals).trimmed().toString(),
            text.mid(equals + 1).toString().split(QLatin1Char(';'), Qt::SkipEmptyParts));
    }
}

// A desktop entry ID names applications/ID, or applications/a/b.desktop for "a-b.desktop".
bool entryExists(const QString& entry, const QStringList& dataDirs)
{
    if (entry.isEmpty() || entry.contains(QLatin1Char('/')))
        return false;
    for (const QString& dir : dataDirs) {
        const QString applications = dir + QLatin1String("/applications/");
        if (QFileInfo(applications + entry).isFile())
            return true;
        QString nested = entry;
        for (int dash = nested.indexOf(QLatin1Char('-')); dash > 0;
             dash = nested.indexOf(QLatin1Char('-'), dash + 1)) {
            nested[dash] = QLatin1Char('/');
            if (QFileInfo(applications + nested).isFile())
                return true;
        }
    }
    return false;
}

} // namespace

FileOpening LinkPolicy::openFile(const LinkDecision& decision, const UrlOpener& opener)
{
    FileOpening opening;
    if (decision.action != LinkAction::OpenFile)
        return opening;
    opening.opened = opener && opener(decision.url);
    if (!opening.opened)
        opening.folder = QUrl::fromLocalFile(QFileInfo(decision.localPath).absolutePath());
    return opening;
}

UrlOpener LinkPolicy::desktopOpener()
{
    // In a sandbox the host's associations are out of sight and its portal picks the
    // program; the check is left to it there.
    const bool sandboxed =
        QFileInfo::exists(QStringLiteral("/.flatpak-info")) || qEnvironmentVariableIsSet("SNAP");
    return [sandboxed](const QUrl& url) {
        if (!sandboxed && url.isLocalFile() && !hasProgramFor(url.toLocalFile()))
            return false;
        return QDesktopServices::openUrl(url);
    };
}

bool LinkPolicy::hasProgramFor(const QString& path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    QSet<QString> wanted;
    wanted.insert(type.name());
    for (const QString& name : type.aliases() + type.allAncestors())
        wanted.insert(name);

    const QStringList dataDirs =
        QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    const QStringList configDirs =
        QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    QStringList desktops;
    for (const QString& desktop :
        qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower().split(QLatin1Char(':')))
        if (!desktop.isEmpty())
            desktops.append(desktop + QLatin1String("-mimeapps.list"));
    desktops.append(QStringLiteral("mimeapps.list"));
    QStringList lists;
    for (const QString& dir : configDirs)
        for (const QString& name : qAsConst(desktops))
            lists.append(dir + QLatin1Char('/') + name);
    for (const QString& dir : dataDirs)
        for (const QString& name : qAsConst(desktops))
            lists.append(dir + QLatin1String("/applications/") + name);

    // Removals in a list apply to that list and the ones after it, so the lists are read in
    // their order of precedence and a program removed earlier is never taken later.
    QSet<QString> removed; // "type entry"
    bool found = false;
    auto consider = [&](const QString& mime, const QStringList& entries) {
        if (found || !wanted.contains(mime))
            return;
        for (const QString& entry : entries) {
            if (!removed.contains(mime + QLatin1Char(' ') + entry)
                && entryExists(entry, dataDirs)) {
                found = true;
                return;
            }
        }
    };
    for (const QString& list : qAsConst(lists)) {
        readAssociations(
            list, [&](const QString& group, const QString& mime, const QStringList& entries) {
                if (group == QLatin1String("Removed Associations")) {
                    for (const QString& entry : entries)
                        removed.insert(mime + QLatin1Char(' ') + entry);
                } else if (group == QLatin1String("Default Applications")
                    || group == QLatin1String("Added Associations")) {
                    consider(mime, entries);
                }
            });
        if (found)
            return true;
    }
    bool anyCache = false;
    for (const QString& dir : dataDirs) {
        const QString cache = dir + QLatin1String("/applications/mimeinfo.cache");
        if (!QFileInfo::exists(cache))
            continue;
        anyCache = true;
        readAssociations(
            cache, [&](const QString& group, const QString& mime, const QStringList& entries) {
                if (group == QLatin1String("MIME Cache"))
                    consider(mime, entries);
            });
        if (found)
            return true;
    }
    if (anyCache)
        return false;
    // No cache was ever made: the entries say themselves which types they take.
    for (const QString& dir : dataDirs) {
        const QDir applications(dir + QLatin1String("/applications"));
        for (const QString& name :
            applications.entryList({ QStringLiteral("*.desktop") }, QDir::Files)) {
            readAssociations(applications.filePath(name),
                [&](const QString& group, const QString& key, const QStringList& values) {
                    if (group == QLatin1String("Desktop Entry") && key == QLatin1String("MimeType"))
                        for (const QString& mime : values)
                            consider(mime, { name });
                });
            if (found)
                return true;
        }
    }
    return false;
}

bool LinkPolicy::opensInViewer(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.isExecutable())
        return false;
    // A script starts with "#!" whatever its name says.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(2) == "#!")
        return false;
    // The desktop picks the program by the name, by the contents, or by both, depending on
    // the desktop: both have to say it is something to look at.
    QMimeDatabase types;
    const QMimeType byName = types.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    const QMimeType byContent = types.mimeTypeForFile(path, QMimeDatabase::MatchContent);
    if (!isViewerType(byName))
        return false;
    if (byContent == byName || isViewerType(byContent))
        return true;
    // Contents recognised only as what the named type is built on: an office document or a
    // book is a zip archive inside, a table is text.
    return byName.inherits(byContent.name());
}

LinkDecision LinkPolicy::decide(const QUrl& url, const SanitizerOptions& trust)
{
    LinkDecision decision;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        if (url.isValid() && !url.host().isEmpty()) {
            decision.action = LinkAction::ConfirmAndOpen;
            decision.url = url;
            decision.displayText = url.toDisplayString(QUrl::FullyDecoded);
        }
        return decision;
    }
    if (scheme == QLatin1String("mailto")) {
        if (url.isValid() && !url.path().isEmpty()) {
            decision.action = LinkAction::ConfirmAndOpen;
            decision.url = url;
            decision.displayText = url.toDisplayString(QUrl::FullyDecoded);
        }
        return decision;
    }
    if (scheme == resendLinkScheme()) {
        bool ok = false;
        const int ID = url.path().toInt(&ok);
        if (ok && ID > 0) {
            decision.action = LinkAction::Resend;
            decision.recordID = ID;
        }
        return decision;
    }
    if (!url.isLocalFile() || !url.host().isEmpty())
        return decision;
    const QString path = url.toLocalFile();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
        return decision;
    SanitizerOptions strict = trust;
    strict.trustOwnReferences = false; // links in the view name files; the view put them there
    if (!MessageSanitizer::isTrustedPath(canonical, strict)
        && !MessageSanitizer::isTrustedPath(path, strict))
        return decision;
    decision.localPath = canonical;
    decision.displayText = canonical;
    if (opensInViewer(canonical)) {
        decision.action = LinkAction::OpenFile;
        decision.url = QUrl::fromLocalFile(canonical);
    } else {
        decision.action = LinkAction::ShowInFolder;
        decision.url = QUrl::fromLocalFile(QFileInfo(canonical).absolutePath());
    }
    return decision;
}
