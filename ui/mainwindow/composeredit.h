#pragma once

#include "ui/chatlogic/composerinput.h"

#include <QTextEdit>

// The composer of one conversation. Text dropped or pasted is typed in as plain text; files
// and pictures are handed on through attachmentInput, to be sent as the image and file buttons
// send them. What the data means is decided by decideComposerInput().
class ComposerEdit : public QTextEdit {
    Q_OBJECT
public:
    explicit ComposerEdit(QWidget* parent = nullptr);

signals:
    // Everything but text to paste: files or pixels to send, or the reason none can go.
    void attachmentInput(const ComposerInput& input);

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
};
