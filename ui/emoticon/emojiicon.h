#pragma once

#include <QIcon>
#include <QString>

// Icons that draw nothing until first painted: a chooser offers a few thousand emoji but shows
// only a screenful at a time, so each image is read (or glyph drawn) when it first appears.
namespace EmojiIcon {
// An icon from a 72x72 image file.
QIcon fromFile(const QString& path);
// An icon that draws the text with the given colour emoji font family.
QIcon fromGlyph(const QString& text, const QString& fontFamily);
// The family of an installed colour emoji font, or an empty string.
QString colourFontFamily();
} // namespace EmojiIcon
