/*
 * Maps a key press in the composer to an action by comparing its modifiers with those of the
 * stored send key.
 */
#include "ui/chatlogic/sendkeys.h"

int normalisedSendShortcut(int stored)
{
    return stored == SendWithControlReturn ? SendWithControlReturn : SendWithReturn;
}

SendKeyAction decideSendKey(
    int key, Qt::KeyboardModifiers modifiers, bool autoRepeat, int sendShortcut)
{
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return SendKeyAction::PassThrough;
    // The keypad's Enter is the same key as Return.
    const Qt::KeyboardModifiers mods = modifiers & ~Qt::KeypadModifier;
    const Qt::KeyboardModifiers sendMods =
        normalisedSendShortcut(sendShortcut) == SendWithControlReturn ? Qt::ControlModifier
                                                                      : Qt::NoModifier;
    if (mods == sendMods)
        return autoRepeat ? SendKeyAction::Ignore : SendKeyAction::Send;
    // Modifiers must match exactly: Control+Shift+Return or Alt+Return fits neither test and goes
    // to the editor. The send combination has already returned above.
    if (mods == Qt::ShiftModifier || mods == Qt::ControlModifier || mods == Qt::NoModifier)
        return SendKeyAction::InsertLineBreak;
    return SendKeyAction::PassThrough;
}
