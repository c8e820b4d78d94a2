#pragma once

#include <QString>

// Text from peers placed among our own: a name, a file name, a paragraph of a message.
//
// Directional formatting characters in such text can reorder what is shown around it: a
// right-to-left override (U+202E) turns the file name "gpj.exe" into what reads as "exe.jpg",
// and an override or embedding left open in a name runs on over the ID or text after it.
// Overrides and embeddings (U+202A..U+202E) are therefore dropped; isolates (U+2066..U+2069)
// are kept only where they open and close within the text, properly nested, since they can
// affect nothing outside themselves; marks (U+200E, U+200F, U+061C) stay. Text that holds a
// right-to-left letter or any directional control is wrapped in a first-strong isolate
// (U+2068 .. U+2069): it takes its direction from its own first strong letter, so Arabic or
// Hebrew reads as it should, and leaves the order of what surrounds it alone. Other text
// cannot reorder anything and stays as it is, so plain names stay plain (also when copied).
class BidiText {
public:
    static constexpr ushort FirstStrongIsolate = 0x2068;
    static constexpr ushort PopDirectionalIsolate = 0x2069;

    // The text without embeddings and overrides, and without isolates that are not closed
    // within the text (a paragraph break closes all). Isolates nested deeper than MaxDepth
    // are dropped with their closing character.
    static QString balanced(const QString& text);

    // balanced(text), in a first-strong isolate when needsIsolate(text).
    static QString isolated(const QString& text);

    // Whether the text holds a right-to-left letter (or Arabic digit) or a directional
    // control.
    static bool needsIsolate(const QString& text);
    static bool isRightToLeft(uint code);

    // The text without any directional formatting character, isolates and marks included:
    // for names of files, which have no use for them.
    static QString withoutControls(const QString& text);

    static bool isDirectionalControl(QChar c);

    static constexpr int MaxDepth = 32;
};

// The same rules for text that arrives in runs, as rich text has it: the runs of one
// paragraph share one first-strong isolate. Isolates of the text still open when the
// paragraph ends are closed there, so that none spans the markup around the paragraph. A
// paragraph with neither a right-to-left letter nor any directional control cannot reorder
// anything and is left as it is.
class BidiParagraph {
public:
    // The run as it may be shown: overrides and embeddings dropped, closing isolates without
    // an opening one dropped. at is where the run goes in the output; the first run of a
    // paragraph marks the paragraph's start there.
    QString run(const QString& text, int at);

    // Ends the paragraph in out, which holds it from its start on: closes the text's open
    // isolates, and puts the paragraph in an isolate when it needs one.
    void end(QString& out);

private:
    int m_start = -1; // where the paragraph starts in the output; -1 = no text yet
    bool m_needed = false;
    int m_depth = 0; // isolates of the text open now
    int m_overflow = 0; // isolates dropped for depth, still open
};
