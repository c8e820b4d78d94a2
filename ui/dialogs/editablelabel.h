#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
class EditableLabel;
}

// A text shown as a plain-text label that, when editable, turns into a line edit through
// its edit/save button. text() is the last saved text; textChanged() reports a save that
// changed it.
class EditableLabel : public QWidget {
    Q_OBJECT
public:
    explicit EditableLabel(QWidget* parent = nullptr);
    ~EditableLabel() override;

    // Sets the saved text and replaces whatever is being edited.
    void setText(const QString& text);
    QString text() const;
    void setEditable(bool editable);
    bool isEditable() const { return editable; }
    bool isEditing() const { return editing; }
    // Longest text the line edit accepts (what a save can store).
    void setMaxLength(int length);
    int maxLength() const;
    // The text in the line edit, saved or not.
    QString editText() const;

signals:
    void textChanged(QString text);

public slots:
    void on_pushButton_clicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startEditing();
    void save();
    void cancelEditing();

    Ui::EditableLabel* ui;
    bool editable = false;
    bool editing = false;
};
