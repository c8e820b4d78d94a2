#pragma once

#include <QByteArray>
#include <QString>

// The list fragments have no escaping: readers find tags by plain substring search. The
// server stores texts as users wrote them and neutralises them only when it writes them
// into a list: a '<' that would start one of the protocol's tags ("<ID", "</ID",
// "<IDList", "<MList>", "<NOTE>", "</MSG>", ...) becomes U+FF1C FULLWIDTH LESS-THAN SIGN,
// which looks alike and matches no tag. Every other character passes unchanged, and NUL
// bytes (which readers take as the end of a text) are dropped.
namespace ListText {

QByteArray forList(const QString& text);

} // namespace ListText
