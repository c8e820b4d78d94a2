#pragma once

#include <QColor>

class QPalette;

// The colours of the conversation view's own parts, derived from the view's palette so that
// they read on a light base as on a dark one: each keeps its hue and is made lighter or
// darker until it stands out from the base as well as body text should.
struct MessageColors {
    QColor base; // the view's background
    QColor text; // body text
    QColor own; // header of the user's own messages
    QColor peer; // header of received messages
    QColor secondary; // times, day separators, "Sending…"
    QColor failed; // "Not sent"
    QColor link; // links, the resend and "Show more" links
    QColor band; // the day separator's background

    // Contrast that normal text needs against its background (as accessibility guidelines
    // ask for), and that secondary text gets too.
    static constexpr qreal TextContrast = 4.5;

    static MessageColors fromPalette(const QPalette& palette);
    // For a white base with black text: what a view without a palette of its own shows.
    static MessageColors standard();

    // The contrast ratio of two colours, 1 (the same) to 21 (black on white).
    static qreal contrast(const QColor& a, const QColor& b);
    // The colour with its hue kept, made lighter or darker until its contrast against base
    // is at least ratio (or as close as it gets).
    static QColor readableOn(const QColor& wanted, const QColor& base, qreal ratio = TextContrast);
};
