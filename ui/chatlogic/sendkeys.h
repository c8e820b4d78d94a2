#pragma once

#include <Qt>

// What a key press in the composer does.
enum class SendKeyAction {
    PassThrough, // the editor handles the key as usual
    Send, // send the composer's text; the key inserts nothing
    InsertLineBreak, // insert a line break; the key is consumed
    Ignore, // consume the key and do nothing (a held send key repeating)
};

// The two stored send keys, as Qt key codes.
constexpr int SendWithReturn = 0x01000004; // Qt::Key_Return
constexpr int SendWithControlReturn = 0x05000004; // Qt::CTRL | Qt::Key_Return

// A stored value other than the two known ones counts as Return.
int normalisedSendShortcut(int stored);

// Decides on key press (never on release). Return and Enter (also the keypad's Enter) are
// one key. With Return as the send key, Return alone sends and Shift or Control with Return
// inserts a line break; with Control+Return as the send key, Control+Return sends and Return
// or Shift+Return inserts a line break. A repeating press of the send combination is
// ignored, so holding the key sends one message. Any other key passes through.
SendKeyAction decideSendKey(
    int key, Qt::KeyboardModifiers modifiers, bool autoRepeat, int sendShortcut);
