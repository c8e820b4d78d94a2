#pragma once

#include <QByteArray>
#include <QString>

// Very long messages are folded: the view shows their beginning and a "Show more" link,
// so one pasted book or a wall of emoji costs the view what an ordinary page does. The
// whole message is rendered only when the user asks for it.
class MessageFold {
public:
    // The content cut to at most maxBytes before it is parsed, at a point where nothing is
    // cut in half: not inside a UTF-8 sequence, a tag, an entity or an attachment
    // reference. The content ends at its first NUL byte, as it is read. wasCut tells
    // whether anything was left out.
    static QByteArray cutContent(const QByteArray& content, int maxBytes, bool* wasCut);

    // Emoji and other symbols are laid out one by one in a font of their own (or drawn as
    // images), at many times the cost of a letter: by default they count this many characters.
    static constexpr int SymbolWeight = 8;

    // Safe HTML (as the sanitiser makes it: known tags, balanced) cut after maxChars
    // characters of text or maxLines lines, whichever comes first, with the elements open
    // there closed. An emoji, another symbol or an image counts as symbolWeight characters.
    // Unchanged (wasCut false) when nothing visible would be left out.
    static QString cutHtml(const QString& safeHtml, int maxChars, int maxLines, bool* wasCut,
        int symbolWeight = SymbolWeight);
};
