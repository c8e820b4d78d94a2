#pragma once

#include "ui/notification/notification.h"

#include <QModelIndex>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QFrame;
class QLabel;
class QStandardItemModel;
class QTableView;

// The small frameless list of notes that the tray icon opens. Notes of the same type and
// source share one row whose count column shows how many arrived; the row leaves together
// with all of its notes. A row whose note is being handled (between the click and the
// receiver's return) ignores further clicks, so a request cannot be answered twice.
class SystrayNotification : public QWidget {
    Q_OBJECT
public:
    explicit SystrayNotification(QWidget* parent = nullptr);
    ~SystrayNotification() override;

    void addNote(const Notification::Note& note);
    void removeNote(int ID);
    int noteCount() const;
    void fitToNotes();

    // Places the pop-up next to the tray icon and shows, raises and activates it.
    // trayIconGeometry may be empty (some trays do not report it).
    void popUp(const QRect& trayIconGeometry);

    // Where a pop-up of this size goes for a tray icon at trayIcon (empty when unknown) on a
    // screen with this full and available geometry (the latter without panels). The result
    // lies inside the available geometry whenever the size fits in it. cursor picks the
    // corner when the icon's place is unknown.
    static QPoint popupPosition(const QRect& trayIcon, const QSize& popupSize,
        const QRect& screenGeometry, const QRect& availableGeometry, const QPoint& cursor);

signals:
    void noteClicked(const Notification::Note& note);
    // Number of notes held, whenever it changes (for a notices button when there is no tray).
    void countChanged(int count);

private slots:
    void on_listNote_clicked(const QModelIndex& index);
    void on_labelShowAll_linkActivated(const QString& link);

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int rowOfNote(int ID) const;
    void handBack(int ID);
    int availableHeight() const;

    Notification* notes;
    QStandardItemModel* model;
    QLabel* labelNoteList;
    QTableView* listNote;
    QFrame* frameNoteCtrl;
    QLabel* labelShowAll;
};
