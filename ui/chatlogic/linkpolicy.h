#pragma once

#include "ui/chatlogic/messagerenderer.h"
#include "ui/chatlogic/messagesanitizer.h"

#include <QString>
#include <QUrl>

// What a click on a link in a conversation view may do.
enum class LinkAction {
    Refuse, // nothing: an unknown scheme, or a local file the view did not put there
    ConfirmAndOpen, // http, https, mailto: open with the desktop's handler after the user saw
                    // the address (LinkDecision::displayText)
    OpenFile, // a trusted local file that is safe to hand to its default application
    ShowInFolder, // a trusted local file that is never launched (program, script, desktop
                  // entry, archive, or with an execute bit): open its folder instead
    Resend, // the view's own resend link: send the record LinkDecision::recordID again
};

struct LinkDecision {
    LinkAction action = LinkAction::Refuse;
    QUrl url; // what to hand to the desktop (the file's folder for ShowInFolder)
    QString localPath; // the canonical path for local files
    QString displayText; // the address as the user should see it before confirming
    int recordID = 0; // for Resend
};

class LinkPolicy {
public:
    // Trust of local files follows the sanitiser: inside the cache or one of the sent files.
    static LinkDecision decide(const QUrl& url, const SanitizerOptions& trust);

    // Whether a file must never be launched: by its name (programs, scripts, desktop
    // entries, libraries, installers, archives, web pages and drawings that run scripts), by
    // its contents (the detected type), or because it is executable.
    static bool isNeverLaunched(const QString& path);
};
