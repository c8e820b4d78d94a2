#pragma once

#include "ui/chatlogic/messagerenderer.h"
#include "ui/chatlogic/messagesanitizer.h"

#include <QString>
#include <QUrl>

#include <functional>

// What a click on a link in a conversation view may do.
enum class LinkAction {
    Refuse, // nothing: an unknown scheme, or a local file the view did not put there
    ConfirmAndOpen, // http, https, mailto: open with the desktop's handler after the user saw
                    // the address (LinkDecision::displayText)
    OpenFile, // a trusted local file that is safe to hand to its default application
    ShowInFolder, // a trusted local file that is not a picture, document, sound or video (by
                  // both name and contents): open its folder instead
    Resend, // the view's own resend link: send the record LinkDecision::recordID again
};

struct LinkDecision {
    LinkAction action = LinkAction::Refuse;
    QUrl url; // what to hand to the desktop (the file's folder for ShowInFolder)
    QString localPath; // the canonical path for local files
    QString displayText; // the address as the user should see it before confirming
    int recordID = 0; // for Resend
};

// Hands a URL to the desktop's program for it; false when no program took it.
using UrlOpener = std::function<bool(const QUrl&)>;

struct FileOpening {
    bool opened = false;
    QUrl folder; // the file's folder, to offer when it was not opened
};

class LinkPolicy {
public:
    // Trust of local files follows the sanitiser: inside the cache or one of the sent files.
    static LinkDecision decide(const QUrl& url, const SanitizerOptions& trust);

    // Whether a file may be handed to its default program: a regular file without an
    // execute bit, not a script, whose type by name is a picture, document, sound or video
    // type, and whose contents say the same (the same type, another such type, or only the
    // more general type the named one is built on, as a zip archive for an office document).
    static bool opensInViewer(const QString& path);

    // Opens the file of an OpenFile decision with the opener. When that fails (no program is
    // set up for the file's type) the caller says so and offers the folder.
    static FileOpening openFile(const LinkDecision& decision, const UrlOpener& opener);

    // The desktop's own opener: QDesktopServices, once hasProgramFor() found a program. The
    // desktop's launcher itself reports no failure, it only ever starts.
    static UrlOpener desktopOpener();

    // Whether the desktop has a program set up for the file's type or a type it is built on,
    // by the freedesktop.org associations: the mimeapps.list files (defaults, added and
    // removed associations) and the desktop entries' MIME cache, or the entries themselves
    // where no cache was made; a program counts only while its desktop entry exists.
    static bool hasProgramFor(const QString& path);
};
