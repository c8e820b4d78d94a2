#include "ui/mainwindow/composeredit.h"

#include <QMimeData>

ComposerEdit::ComposerEdit(QWidget* parent)
    : QTextEdit(parent)
{
}

bool ComposerEdit::canInsertFromMimeData(const QMimeData* source) const
{
    return composerAccepts(source);
}

void ComposerEdit::insertFromMimeData(const QMimeData* source)
{
    const ComposerInput input = decideComposerInput(source);
    switch (input.action) {
    case ComposerInput::Action::Nothing:
        return;
    case ComposerInput::Action::PasteText:
        textCursor().insertText(input.text);
        ensureCursorVisible();
        return;
    case ComposerInput::Action::SendFiles:
    case ComposerInput::Action::SendImage:
    case ComposerInput::Action::Refuse:
        // After the drop has ended: sending may ask questions in boxes of its own, and the
        // program the data came from waits until the drop is answered.
        QMetaObject::invokeMethod(
            this, [this, input] { emit attachmentInput(input); }, Qt::QueuedConnection);
        return;
    }
}
