#pragma once

#include <QByteArray>
#include <QString>

class AppConfig;

// The user's message format, as stored in the per-user settings.
struct MessageFormat {
    QString family; // font family; empty = none
    QString size; // point size as decimal text; empty = none
    QString color; // #rrggbb; empty = none
    QString style; // comma-separated: bold, italic, underline, strikeout, overline
    QString align; // left, center, right; anything else counts as left

    static MessageFormat fromSettings(AppConfig* config, const QString& userID);
};

enum class AttachmentKind { Image, File };

// How the composer's text becomes the message that is sent.
//
// The plain text is escaped first (a typed "<b>" or "<file>" is sent as the characters the
// user typed, never as markup and never as an attachment reference), then wrapped in the
// user's format: <div class=c[ align=..]>[<font face color style>]<b><i><u><del><span
// overline>TEXT</..></div>. Format values that do not pass the same checks as on the
// receiving side are left out. Line breaks stay line breaks.
class MessageMarkup {
public:
    static QByteArray buildMessageMarkup(const QString& plainText, const MessageFormat& format);

    // A message made of one attachment reference, wrapped in the format. Only the image and
    // file buttons (and dropped files) call this. Empty when the path cannot be written into
    // a reference (empty, relative, or holding a NUL or "</name>").
    static QByteArray buildAttachmentMessage(
        AttachmentKind kind, const QString& path, const MessageFormat& format);

    // The bare reference: "<file><type>i</type><name>PATH</name></file>" (type f for a file).
    static QByteArray attachmentReference(AttachmentKind kind, const QString& path);

    // Whether the composer's text is worth sending: anything but blanks and line breaks.
    static bool hasText(const QString& plainText);
};
