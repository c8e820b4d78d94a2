/*
 * Decides what a click on a link may do, going by its scheme. A decision starts as Refuse and
 * stays so unless a branch finds everything it needs, which is why the early returns need no
 * further marking. Local files must exist and pass the sanitiser's trust check; isNeverLaunched
 * then chooses between opening the file and showing its folder. That test looks at the name, the
 * execute bit, the detected type and the first bytes, and one hit is enough.
 */
#include "ui/chatlogic/linkpolicy.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMimeType>

namespace {

// Names that a desktop would run, install or unpack instead of showing.
const char* const NeverLaunchedSuffixes[] = {
    // programs, libraries and installers
    "exe",
    "com",
    "bat",
    "cmd",
    "msi",
    "scr",
    "pif",
    "dll",
    "so",
    "bin",
    "run",
    "elf",
    "out",
    "appimage",
    "flatpakref",
    "flatpak",
    "snap",
    "deb",
    "rpm",
    "apk",
    "jar",
    "class",
    "msix",
    "cpl",
    "app",
    "dmg",
    "pkg",
    "ko",
    // scripts
    "sh",
    "bash",
    "zsh",
    "csh",
    "ksh",
    "fish",
    "py",
    "pyc",
    "pyw",
    "pl",
    "pm",
    "rb",
    "php",
    "js",
    "mjs",
    "jse",
    "vbs",
    "vbe",
    "wsf",
    "wsh",
    "ps1",
    "psm1",
    "lua",
    "tcl",
    "awk",
    "command",
    "applescript",
    "hta",
    "reg",
    "lnk",
    "url",
    "inf",
    // desktop entries and launchers
    "desktop",
    "directory",
    "kdelnk",
    "service",
    // pages and drawings that a browser would open with scripts and local file access
    "html",
    "htm",
    "xhtml",
    "shtml",
    "mht",
    "mhtml",
    "svg",
    "svgz",
    "xml",
    "xsl",
    // archives and disk images
    "zip",
    "tar",
    "gz",
    "tgz",
    "bz2",
    "tbz",
    "tbz2",
    "xz",
    "txz",
    "zst",
    "lz",
    "lzma",
    "lz4",
    "7z",
    "rar",
    "cab",
    "arj",
    "ace",
    "iso",
    "img",
    "cpio",
    "ar",
    "z",
    "squashfs",
};

// Detected types that end up executed, installed or unpacked by their default handler.
const char* const NeverLaunchedMimeTypes[] = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-object",
    "application/x-core",
    "application/x-perl",
    "application/x-python",
    "text/x-python",
    "text/x-python3",
    "application/x-ruby",
    "application/x-php",
    "application/javascript",
    "text/javascript",
    "application/x-java-archive",
    "application/x-archive",
    "application/x-compressed-tar",
    "application/gzip",
    "application/zip",
    "application/x-7z-compressed",
    "application/vnd.rar",
    "application/x-rar",
    "application/x-tar",
    "application/x-xz",
    "application/x-bzip",
    "application/x-bzip2",
    "application/zstd",
    "application/x-iso9660-image",
    "application/x-cd-image",
    "application/x-deb",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-appimage",
    "application/x-msi",
    "application/vnd.appimage",
    "application/x-executable-script",
    "text/html",
    "application/xhtml+xml",
    "image/svg+xml",
    "image/svg+xml-compressed",
};

// inherits matches the type itself and also its parent types, so a format derived from a listed
// one is caught without an entry of its own.
bool isListedType(const QMimeType& type)
{
    if (!type.isValid())
        return false;
    for (const char* name : NeverLaunchedMimeTypes) {
        if (type.inherits(QLatin1String(name)))
            return true;
    }
    return false;
}

} // namespace

bool LinkPolicy::isNeverLaunched(const QString& path)
{
    const QFileInfo info(path);
    // The suffix list is in lower case, so "Setup.EXE" has to be lowered to match.
    const QString fileName = info.fileName().toLower();
    for (const char* suffix : NeverLaunchedSuffixes) {
        // The dot is part of the comparison: "run.sh" matches but "crash" does not. For
        // "notes.tar.gz" the entry "gz" is sufficient.
        if (fileName.endsWith(QLatin1Char('.') + QLatin1String(suffix)))
            return true;
    }
    // Also answers true for folders and missing paths, since neither is a regular file. The
    // execute bit catches programs that have no suffix.
    if (info.isExecutable() || !info.isFile())
        return true;
    // The name and the contents are looked up separately because they can disagree: a zip archive
    // called "photo.png" looks like an image by extension and is found only by its contents.
    QMimeDatabase types;
    if (isListedType(types.mimeTypeForFile(path, QMimeDatabase::MatchExtension))
        || isListedType(types.mimeTypeForFile(path, QMimeDatabase::MatchContent)))
        return true;
    // A script starts with "#!" whatever its name says.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray start = file.read(2);
        if (start == "#!")
            return true;
    }
    return false;
}

LinkDecision LinkPolicy::decide(const QUrl& url, const SanitizerOptions& trust)
{
    LinkDecision decision;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        // An address without a host, such as "http:page", stays refused.
        if (url.isValid() && !url.host().isEmpty()) {
            decision.action = LinkAction::ConfirmAndOpen;
            decision.url = url;
            decision.displayText = url.toDisplayString(QUrl::FullyDecoded);
        }
        return decision;
    }
    if (scheme == QLatin1String("mailto")) {
        // A mailto address has no host; the recipient is the path. "mailto:?subject=x" names
        // nobody and is refused.
        if (url.isValid() && !url.path().isEmpty()) {
            decision.action = LinkAction::ConfirmAndOpen;
            decision.url = url;
            decision.displayText = url.toDisplayString(QUrl::FullyDecoded);
        }
        return decision;
    }
    if (scheme == resendLinkScheme()) {
        bool ok = false;
        // Reads back the link that MessageRenderer writes: "parlox-resend:12" gives record 12.
        // Text that is not a whole number, zero and negative numbers stay refused.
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
    // Resolves symbolic links and ".." parts, and is empty when the file does not exist.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isFile())
        return decision;
    SanitizerOptions strict = trust;
    strict.trustOwnReferences = false; // links in the view name files; the view put them there
    // Refused only when both the resolved path and the path as written fail the check.
    if (!MessageSanitizer::isTrustedPath(canonical, strict)
        && !MessageSanitizer::isTrustedPath(path, strict))
        return decision;
    // From here on only the resolved path counts. A link "photo.png" that points to "run.sh" is
    // judged as "run.sh", and the user sees the real target.
    decision.localPath = canonical;
    decision.displayText = canonical;
    if (isNeverLaunched(canonical)) {
        decision.action = LinkAction::ShowInFolder;
        // The url names the folder here, while localPath still names the file itself.
        decision.url = QUrl::fromLocalFile(QFileInfo(canonical).absolutePath());
    } else {
        decision.action = LinkAction::OpenFile;
        decision.url = QUrl::fromLocalFile(canonical);
    }
    return decision;
}
