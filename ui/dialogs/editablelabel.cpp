/*
 * Keeps the text in two widgets that take turns on screen: the label holds the saved text, the
 * line edit the draft. The button or Return copies the draft to the label through save, and Escape
 * restores the draft from the label through cancelEditing. The visible widget, the icon and the
 * editing flag must change together.
 */
#include "ui/dialogs/editablelabel.h"

#include "ui_editablelabel.h"

#include <QIcon>
#include <QKeyEvent>

namespace {
const QString editIcon = QStringLiteral(":/Icons/edit.png");
const QString saveIcon = QStringLiteral(":/Icons/save.png");
} // namespace

EditableLabel::EditableLabel(QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::EditableLabel)
{
    ui->setupUi(this);
    ui->text->hide();
    ui->pushButton->hide();
    // Return saves and Escape abandons the edit, instead of reaching the dialog around us.
    ui->text->installEventFilter(this);
}

EditableLabel::~EditableLabel()
{
    delete ui;
}

// Emits nothing and leaves the mode alone: an open line edit stays open with the new text in it.
void EditableLabel::setText(const QString& text)
{
    ui->label->setText(text);
    // The line edit cuts to its maximum length; the label shows the text whole.
    ui->text->setText(text);
}

QString EditableLabel::text() const
{
    return ui->label->text();
}

QString EditableLabel::editText() const
{
    return ui->text->text();
}

void EditableLabel::setEditable(bool editable)
{
    this->editable = editable;
    ui->pushButton->setVisible(editable);
    // The button that saves is now hidden, so an open draft is dropped.
    if (!editable && editing)
        cancelEditing();
}

void EditableLabel::setMaxLength(int length)
{
    ui->text->setMaxLength(length);
}

int EditableLabel::maxLength() const
{
    return ui->text->maxLength();
}

// setupUi connects this slot by its name; renaming it or the button breaks the link.
void EditableLabel::on_pushButton_clicked()
{
    if (!editable)
        return;
    if (editing)
        save();
    else
        startEditing();
}

void EditableLabel::startEditing()
{
    ui->label->hide();
    ui->text->show();
    ui->text->setFocus(Qt::OtherFocusReason);
    ui->pushButton->setIcon(QIcon(saveIcon));
    editing = true;
}

void EditableLabel::save()
{
    ui->text->hide();
    // With a limit of 3, "ab" and a two-unit emoji may be left as "ab" plus half the emoji; "ab"
    // is saved.
    QString edited = ui->text->text();
    // The length limit counts UTF-16 units and may have cut a character in two.
    if (!edited.isEmpty() && QChar(edited.back()).isHighSurrogate())
        edited.chop(1);
    if (edited != ui->label->text()) {
        ui->label->setText(edited);
        emit textChanged(edited);
    }
    ui->label->show();
    ui->pushButton->setIcon(QIcon(editIcon));
    editing = false;
}

void EditableLabel::cancelEditing()
{
    // Resets the draft, so that editText() and the next edit start from the saved text.
    ui->text->setText(ui->label->text());
    ui->text->hide();
    ui->label->show();
    ui->pushButton->setIcon(QIcon(editIcon));
    editing = false;
}

bool EditableLabel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->text && editing && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Key_Return is the main key, Key_Enter the one on the keypad.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            save();
            return true;
        }
        if (key == Qt::Key_Escape) {
            cancelEditing();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
