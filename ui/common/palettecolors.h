#pragma once

#include <QColor>
#include <QPalette>

// The few colours of our own that the windows draw (a banner, a tab that has news, the
// search hint, found text), derived from the palette in use so that they stay readable under
// a light and a dark desktop alike. Everything else takes the palette's roles directly.
namespace PaletteColors {

// A palette whose window background is darker than middle grey.
bool isDark(const QPalette& palette);

// The contrast ratio of two colours, 1 (equal) to 21 (black on white), from their relative
// luminance; 4.5 is what body text needs.
double contrast(const QColor& a, const QColor& b);

// The preferred colour, made lighter or darker (hue kept) until it reaches the contrast
// against the background.
QColor readableOn(const QColor& preferred, const QColor& background, double minContrast = 4.5);

// The text of a tab whose conversation has unread messages.
QColor attention(const QPalette& palette);

// The grey of a hint written over an empty line edit.
QColor hint(const QPalette& palette);

// The banner shown while the server cannot be reached.
struct Banner {
    QColor background;
    QColor border;
    QColor text;
};
Banner warningBanner(const QPalette& palette);

// Text found by a search: every match, and the one the search stands on, with the text
// colour that reads on them.
struct Marks {
    QColor match;
    QColor current;
    QColor text;
};
Marks findMarks(const QPalette& palette);

} // namespace PaletteColors
