#pragma once

#include <QByteArray>
#include <QString>

// The two forms of a message and the conversions between them.
//
// Local form: UTF-8 text in which an attachment is a reference to a local file,
//   <file><type>i</type><name>PATH</name></file>   (image; any other type letter is a file)
// Wire form: the same text with every reference replaced by a data block carrying the bytes,
//   <D t=i l=SIZE >BYTES</D>                        (image)
//   <D t=f l=SIZE n=NAME\0 >BYTES</D>               (file; NAME in Latin-1, NUL-terminated)
//   <D t=i l=-1 ></D>, <D t=f l=-1 ></D>            (attachment that could not be read)
//
// Neither conversion reports errors: trouble with one attachment stays inside that
// attachment and the rest of the message still converts.
class MessageContent {
public:
    // Replaces every reference by a data block holding the referenced file's bytes. Only
    // regular files are read; anything else (missing, unreadable, a directory, a device, a
    // FIFO) travels as a block with length -1. A reference without a type element is dropped.
    static QByteArray toWireForm(const QByteArray& localForm);

    // Cuts the data blocks out of a received message, stores their bytes in cacheDirectory
    // (created when missing, owner-only) and puts references to the stored files in their
    // place. Every attachment goes into a new folder of its own inside the cache, so no
    // later file ever replaces one that an older message refers to. Images are stored under
    // the lowercase hex SHA-256 of their bytes, files under the last path component of the
    // sent name, shortened to what the file system takes (keeping a short extension); a
    // name that is empty, "." or ".." after that is dropped together with its data. With an
    // empty cacheDirectory attachments are dropped.
    //
    // A block whose data is not followed by its "</D>" has a wrong length: its attachment is
    // not kept, damagedNotice() stands in its place, and the text after the first "</D>"
    // behind the tag is read on as usual (all of the rest when there is none and the
    // length runs past the end). Nothing after a broken block is lost without a word.
    static QByteArray toLocalForm(const QByteArray& wireForm, const QString& cacheDirectory);

    // The text that stands in the message for a block that could not be read; name is the
    // sent file name (ignored for images).
    static QString damagedNotice(bool image, const QString& name);
};
