#pragma once

#include <QByteArray>
#include <QColor>
#include <QSet>
#include <QString>
#include <QStringList>

// What a message may show.
//
// Message content comes from peers (and, through the record server, from anyone who can
// reach it), so it is never handed to a rich-text widget as it came: a rich-text view loads
// every local file an <img> names (a device such as /dev/zero until memory runs out) and
// opens whatever a link points at. The sanitiser turns the content into HTML that holds only
// what our own composer produces, rebuilt from scratch:
//
//   <div class=c align=left|center|right>     the message block
//   <font face=".." color="#rrggbb" style="font-size:Npt">
//   <b> <i> <u> <del> <s> <span style="text-decoration:overline">
//   <br> <p>
//
// Attribute values are checked (a colour is #rgb or #rrggbb, a face is a plain family name,
// a size is 1..96 pt, an alignment one of three words); a bad value is dropped, the element
// stays; an attribute we do not know is dropped. Any other tag, a comment or an entity we
// do not know is shown as the text it is; a closing tag of an element that is not open is
// dropped. Elements left open are closed at the
// end, so one message cannot format the messages after it. Nesting deeper than MaxDepth is
// shown as text. Emoticon elements (<emotion>N</emotion>) are removed: their codes are not
// shown. Web and mail addresses in the text become links (http, https, mailto only).
//
// Attachment references ("<file><type>i</type><name>PATH</name></file>" for an image, with
// type f for any other file) are honoured only when PATH is trusted: its canonical path (all
// links resolved) lies inside the cache directory of received attachments, or it is one of
// the files the user sent (sentFiles, or any reference in an own message when
// trustOwnReferences is set). Anything else stays visible as the text of the reference.
// A trusted image is shown inline only when it is a regular file of at most maxImageBytes
// in a plain bitmap format (PNG, JPEG, GIF, BMP: no drawing format that can pull in other
// files) whose header (read without decoding the pixels) gives a size of at most
// maxImageSide per side and maxImagePixels in all; otherwise it is offered as a link. Every
// href and src is built with QUrl::fromLocalFile, so a path cannot turn into another scheme.
struct SanitizerOptions {
    QString cacheDirectory; // where received attachments are kept; empty = none trusted
    QSet<QString> sentFiles; // paths (as written in references) the user sent
    bool ownMessage = false; // the message is the user's own (changes the file note's text)
    // References inside the user's own messages were made by the image and file buttons;
    // the main window sets this only for records whose sender is the user.
    bool trustOwnReferences = false;
    int viewWidth = 0; // images wider than this are shown viewWidth - 20 wide; 0 = no limit
    qreal devicePixelRatio = 1; // of the screen the view is on: images are decoded for it
    qint64 maxImageBytes = 32 * 1024 * 1024;
    int maxImageSide = 8192;
    qint64 maxImagePixels = 24 * 1000 * 1000;
    // What decoding one image may take before it is scaled (see ViewImages::decodeBytes);
    // a larger one is offered as a link.
    qint64 maxDecodeBytes = 64 * 1024 * 1024;
    // Device pixels that inline images may still take on the page being rendered; each
    // image shown takes its shown size times the pixel ratio squared, and once the budget
    // is spent further images are offered as a link ("Show image"). Null = no budget. The
    // pager points it at a counter of its own for each page it renders.
    qint64* imagePixelsLeft = nullptr;
    // The view's background: a text colour the sender chose is shown lightened or darkened
    // just enough to read on it (black text in a dark view). Invalid = shown as chosen.
    QColor background;
};

class MessageSanitizer {
public:
    // Elements nested deeper than this are shown as text.
    static constexpr int MaxDepth = 32;

    // The content (local form, UTF-8, up to its first NUL byte) as safe HTML. Never fails:
    // bytes that are not UTF-8 show as replacement characters.
    static QString toSafeHtml(const QByteArray& content, const SanitizerOptions& options);

    // Whether the path named by a reference may be shown or opened: inside the cache (after
    // resolving links and "..") or one of the sent files.
    static bool isTrustedPath(const QString& path, const SanitizerOptions& options);

    // The paths of all attachment references in the content, in order (for example to
    // collect the files the user sent from the user's own records).
    static QStringList referencedPaths(const QByteArray& content);

    // Formats whose files are pixels and nothing else (PNG, JPEG, GIF, BMP).
    static bool isPlainBitmapFormat(const QByteArray& format);

    // Text escaped for HTML (&, <, >, ").
    static QString escaped(const QString& text);

    // Attribute values a message may carry: a colour as "#rgb" or "#rrggbb", and a font family
    // (letters, digits, blanks and "-_."; nothing that could end an attribute).
    static bool isColor(const QString& value);
    static bool isFontFamily(const QString& value);
};
