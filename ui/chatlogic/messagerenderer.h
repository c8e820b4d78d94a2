#pragma once

#include "storage/messagestore.h"
#include "ui/chatlogic/emojiimages.h"
#include "ui/chatlogic/messagecolors.h"
#include "ui/chatlogic/messagesanitizer.h"

#include <QDate>
#include <QLocale>
#include <QString>
#include <QUrl>

#include <memory>

// The send state of the user's own messages, kept in MessageRecord::type. 0 is what every
// older file holds and what received messages have: delivered.
enum class SendState : int {
    Delivered = 0, // accepted by the server (or received, or written before send states)
    Sending = 1, // handed to the conversation service, no answer yet
    Failed = 2, // the service refused it or the transfer failed; can be sent again
};

// The send state of a record; unknown type values count as delivered.
SendState sendStateOf(const MessageRecord& record);

// Links the view produces itself (never taken from message content): "parlox-resend:<ID>"
// sends the record with that ID again.
QString resendLinkScheme();
// "parlox-more:<ID>" unfolds the record with that ID (see MessageFold).
QString foldLinkScheme();
// The record a fold link unfolds, 0 when the URL is not one.
int foldedRecordOf(const QUrl& url);

struct RenderOptions {
    QString ownID; // the user's account ID: decides the header class and the file note
    // The name received messages are headed with (the friend's remark); empty: the sender's
    // ID. The ID is then the header's tooltip.
    QString peerName;
    SanitizerOptions sanitizer; // cache, sent files, view width and image limits
    // Emoji with an image are drawn as that image, emojiSize pixels square (the text's line
    // height); without a set (no images installed) they stay text.
    std::shared_ptr<const EmojiImageSet> emojiImages;
    int emojiSize = 18;
    // Device pixels of inline images on one page of records (see
    // SanitizerOptions::imagePixelsLeft); 0 = no budget. About 48 MB of pixels.
    qint64 imagePixelsPerPage = 12 * 1000 * 1000;
    // At most this many emoji of one message are drawn as images; the rest stay text.
    int maxEmojiImages = 100;
    // A message longer than this many characters of text or lines is folded: its beginning
    // is shown with a "Show more" link. 0 = never folded.
    int foldChars = 2000;
    int foldLines = 40;
    // Each "Show more" shows this many times the folded size more: a step costs the view
    // about a page's worth, however long the message is.
    static constexpr int FoldStep = 10;
    // The colours of the view's own parts (headers, times, separators, links).
    MessageColors colors = MessageColors::standard();
    // The day the day separators count from (invalid: the current date) and the language of
    // their dates.
    QDate today;
    QLocale locale;
};

// Where one record is rendered.
struct RenderPlace {
    // The record before it in the conversation, whether shown or not (null for the first):
    // decides the day separator and whether it shares that record's header.
    const MessageRecord* previous = nullptr;
    bool expanded = false; // shown whole, however long
    int unfolded = 0; // how often the user asked to see more of it
};

class MessageRenderer {
public:
    // The pixel size of the messages' text (in documentHead's style sheet).
    static constexpr int TextPixelSize = 15;

    // The fixed text before and after the rendered records of a view.
    static QString documentHead(const MessageColors& colors = MessageColors::standard());
    static QString documentTail();

    // The anchor name the header of a record carries ("record-<ID>").
    static QString recordAnchor(int recordID);

    // One record as HTML: a day separator when a new day starts with it, a header with the
    // sender, the time of day (the full stamp as its tool tip) and, for own messages that are
    // not delivered, the send state (a failed one with a resend link), unless it continues
    // the messages of the record before (see MessageLayout); then the sanitised content in a
    // block that keeps line breaks, folded when it is very long and not expanded. The
    // record's first block carries its anchor ("record-<ID>"). With wholeDocument the
    // blocks are wrapped in documentHead and documentTail.
    static QString renderMessage(const MessageRecord& record, const RenderOptions& options,
        bool wholeDocument = false, const RenderPlace& place = RenderPlace());
};
