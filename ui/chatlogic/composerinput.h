#pragma once

#include <QImage>
#include <QList>
#include <QString>

class QMimeData;

// The record server takes messages of up to 128 MiB; the markup around a reference and the
// block header on the wire take a little of that.
constexpr qint64 MaxAttachmentBytes = (qint64(128) << 20) - (qint64(64) << 10);

// Whether a local file can go out as an attachment, checked before the message is made.
struct AttachmentCheck {
    enum class Problem { None, NotReadable, TooLarge };
    Problem problem = Problem::None;
    qint64 size = 0; // of the file, when it is one
};
AttachmentCheck checkAttachment(const QString& path, qint64 limit = MaxAttachmentBytes);

// Whether the view draws this file as a picture (decided by its content): the same plain
// bitmap formats the view accepts from a peer.
bool isShownImage(const QString& path);

// What dropping or pasting data into the composer does. Files are sent as the image and file
// buttons send them, one message each; text is typed in; nothing named by a remote address is
// ever fetched.
struct ComposerInput {
    enum class Action {
        Nothing, // nothing usable in the data
        PasteText, // insert text at the cursor
        SendFiles, // send each file as its own message
        SendImage, // pixels without a file (an image copied in a program): save, then send
        Refuse, // tell the user why nothing happens
    };
    enum class Reason { None, NotLocal, NotReadable, TooLarge };
    struct File {
        QString path;
        bool image = false;
    };

    Action action = Action::Nothing;
    QString text; // PasteText
    QList<File> files; // SendFiles, in the order given
    QImage image; // SendImage
    Reason reason = Reason::None; // Refuse
    QString subject; // Refuse: the file or address concerned
    qint64 size = 0; // Refuse because TooLarge: the file's size
};

// Cheap enough for every drag move: whether the data holds anything the composer takes.
bool composerAccepts(const QMimeData* mime);

// Local files win (all of them are checked first: one that cannot go refuses the whole drop,
// so that nothing is half sent). Addresses that are not local files are written as text,
// unless the pixels of the picture they name came with them. Then plain text; then pixels;
// then the text of HTML, read without loading anything it names.
ComposerInput decideComposerInput(const QMimeData* mime, qint64 limit = MaxAttachmentBytes);

// Writes pixels as a new PNG file in directory (made when missing); its path, or an empty
// string when it cannot be written.
QString savePastedImage(const QImage& image, const QString& directory);
