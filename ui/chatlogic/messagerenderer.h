#pragma once

#include "storage/messagestore.h"
#include "ui/chatlogic/emojiimages.h"
#include "ui/chatlogic/messagesanitizer.h"

#include <QString>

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
};

class MessageRenderer {
public:
    // The pixel size of the messages' text (in documentHead's style sheet).
    static constexpr int TextPixelSize = 15;

    // The fixed text before and after the rendered records of a view.
    static QString documentHead();
    static QString documentTail();

    // The anchor name the header of a record carries ("record-<ID>").
    static QString recordAnchor(int recordID);

    // One record as an HTML block: a header with the sender, the time ("yyyy-MM-dd
    // hh:mm:ss") and, for own messages that are not delivered, the send state (a failed one
    // with a resend link), then the sanitised content in a block that keeps line breaks.
    // With wholeDocument the block is wrapped in documentHead and documentTail.
    static QString renderMessage(
        const MessageRecord& record, const RenderOptions& options, bool wholeDocument = false);
};
