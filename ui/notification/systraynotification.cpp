#include "ui/notification/systraynotification.h"

#include <QApplication>
#include <QCursor>
#include <QFocusEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QStandardItemModel>
#include <QTableView>

namespace {
enum Column { ColumnID, ColumnSource, ColumnType, ColumnText, ColumnCount, Columns };

// Space the label above and the control frame below the list take, as the fixed layout has it.
int chromeHeight(const QWidget* label, const QWidget* frame)
{
    return (label->height() - 1) + (frame->height() - 1) + 12;
}

int clampInto(int pos, int length, int low, int high)
{
    // Prefer the low edge when the length does not fit, so the top or left stays visible.
    if (pos + length > high)
        pos = high - length;
    if (pos < low)
        pos = low;
    return pos;
}
} // namespace

SystrayNotification::SystrayNotification(QWidget* parent)
    // A tool window is a dialog that stays out of the task bar.
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
    , notes(new Notification(this))
    , model(new QStandardItemModel(0, Columns, this))
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("SystrayNotification"));
    resize(300, 200);
    setWindowTitle(tr("Parlox Message"));

    labelNoteList = new QLabel(this);
    labelNoteList->setObjectName(QStringLiteral("labelNoteList"));
    labelNoteList->setGeometry(10, 0, 291, 24);
    labelNoteList->setText(tr("Notification List"));

    listNote = new QTableView(this);
    listNote->setObjectName(QStringLiteral("listNote"));
    listNote->setGeometry(0, 29, 300, 141);
    listNote->setModel(model);
    for (int c : { ColumnID, ColumnSource, ColumnType })
        listNote->setColumnHidden(c, true);
    listNote->setColumnWidth(ColumnText, 240);
    listNote->setColumnWidth(ColumnCount, 30);
    listNote->setFrameShape(QFrame::NoFrame);
    listNote->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listNote->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    listNote->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // One row at a time is chosen with the arrow keys (Return opens it) or the mouse.
    listNote->setSelectionMode(QAbstractItemView::SingleSelection);
    listNote->setSelectionBehavior(QAbstractItemView::SelectRows);
    listNote->setShowGrid(false);
    listNote->horizontalHeader()->setVisible(false);
    listNote->verticalHeader()->setVisible(false);
    listNote->setStyleSheet(QStringLiteral("background-color: transparent;"));
    // The pop-up itself keeps the focus (it hides when it loses it); a focus frame around
    // one row would only look like a selection.
    listNote->setFocusPolicy(Qt::NoFocus);
    setFocusPolicy(Qt::StrongFocus);

    frameNoteCtrl = new QFrame(this);
    frameNoteCtrl->setObjectName(QStringLiteral("frameNoteCtrl"));
    frameNoteCtrl->setGeometry(0, 170, 300, 30);
    frameNoteCtrl->setFrameShape(QFrame::NoFrame);

    labelShowAll = new QLabel(frameNoteCtrl);
    labelShowAll->setObjectName(QStringLiteral("labelShowAll"));
    labelShowAll->setGeometry(10, 0, 151, 24);
    labelShowAll->setText(tr("<a href=\"javascript:;\">Show all</a>"));
    // Tab reaches the link and Return follows it (the filter below takes these keys, so that
    // they do not depend on how the label moves between links).
    labelShowAll->setTextInteractionFlags(
        Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    labelShowAll->installEventFilter(this);
    labelShowAll->setStyleSheet(
        QStringLiteral("QLabel:focus { border: 1px solid palette(highlight); }"));

    connect(notes, &Notification::countChanged, this, &SystrayNotification::countChanged);
    QMetaObject::connectSlotsByName(this);
}

SystrayNotification::~SystrayNotification() = default;

void SystrayNotification::addNote(const Notification::Note& note)
{
    if (!notes->getNote(note.ID).isNull())
        return;
    const int held = notes->addNote(note);
    if (held == 0)
        return;
    if (held != note.ID) {
        // Merged into a note already shown: its row counts one more.
        const int row = rowOfNote(held);
        if (row >= 0)
            model->item(row, ColumnCount)->setText(QString::number(notes->getNote(held).count));
        return;
    }

    QList<QStandardItem*> items;
    items << new QStandardItem(QString::number(note.ID)) << new QStandardItem(note.sourceID)
          << new QStandardItem(QString::number(note.type));
    auto* text = new QStandardItem;
    switch (note.type) {
    case Notification::FriendRequest:
        text->setIcon(QIcon(QStringLiteral(":/Icons/add.png")));
        text->setText(QStringLiteral("Friend request"));
        break;
    case Notification::FriendRemoved:
        text->setIcon(QIcon(QStringLiteral(":/Icons/remove.png")));
        text->setText(QStringLiteral("Friend removed"));
        break;
    case Notification::FriendDeclined:
        text->setIcon(QIcon(QStringLiteral(":/Icons/remove.png")));
        text->setText(tr("Request declined"));
        break;
    case Notification::NewMessage:
        text->setIcon(QIcon(QStringLiteral(":/Icons/conversation.png")));
        text->setText(note.sourceDisplay());
        break;
    default:
        text->setText(note.sourceDisplay());
        break;
    }
    // The ID tells who a name stands for. Source texts come from the server: never let the
    // view read them as markup.
    const QString who = note.sourceName.isEmpty()
        ? note.sourceID
        : QStringLiteral("%1 (%2)").arg(note.sourceName, note.sourceID);
    text->setToolTip(who.toHtmlEscaped());
    items << text << new QStandardItem(QString::number(qMax(1, note.count)));
    for (QStandardItem* item : qAsConst(items))
        item->setEditable(false);
    model->appendRow(items);
    // The header knows the new row's height at once: no need to let events run first.
    fitToNotes();
}

void SystrayNotification::removeNote(int ID)
{
    const int held = notes->getNote(ID).ID;
    for (int row = model->rowCount() - 1; row >= 0; --row) {
        const int rowID = model->item(row, ColumnID)->text().toInt();
        if (rowID == ID || (held != 0 && rowID == held))
            model->removeRow(row);
    }
    notes->removeNote(ID);
    fitToNotes();
}

int SystrayNotification::noteCount() const
{
    return notes->noteCount();
}

void SystrayNotification::fitToNotes()
{
    const int chrome = chromeHeight(labelNoteList, frameNoteCtrl);
    int rowsHeight = listNote->verticalHeader()->length();
    // Past the screen's height the list scrolls instead of growing.
    const int room = availableHeight() - chrome;
    if (rowsHeight > room)
        rowsHeight = qMax(0, room);
    resize(width(), rowsHeight + chrome);
    listNote->resize(listNote->width(), rowsHeight);
    frameNoteCtrl->move(0, listNote->y() + rowsHeight);
}

int SystrayNotification::availableHeight() const
{
    QScreen* s = screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry().height() : 600;
}

void SystrayNotification::popUp(const QRect& trayIconGeometry)
{
    const QPoint cursor = QCursor::pos();
    QScreen* s = nullptr;
    if (trayIconGeometry.isValid())
        s = QGuiApplication::screenAt(trayIconGeometry.center());
    if (!s)
        s = QGuiApplication::screenAt(cursor);
    if (!s)
        s = QGuiApplication::primaryScreen();
    fitToNotes();
    if (s) {
        const QRect icon = trayIconGeometry.isValid() ? trayIconGeometry : QRect();
        move(popupPosition(icon, size(), s->geometry(), s->availableGeometry(), cursor));
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    setFocus(Qt::PopupFocusReason);
    // Return opens the first note straight away; the arrows choose another.
    if (model->rowCount() > 0 && !listNote->currentIndex().isValid())
        listNote->setCurrentIndex(model->index(0, ColumnText));
}

QPoint SystrayNotification::popupPosition(const QRect& trayIcon, const QSize& popupSize,
    const QRect& screen, const QRect& available, const QPoint& cursor)
{
    const int w = popupSize.width();
    const int h = popupSize.height();
    const int panelTop = available.top() - screen.top();
    const int panelBottom = screen.bottom() - available.bottom();
    const int panelLeft = available.left() - screen.left();
    const int panelRight = screen.right() - available.right();

    int x = 0;
    int y = 0;
    if (!trayIcon.isValid() || trayIcon.isEmpty()) {
        // The tray does not tell where its icon is: use the corner of the screen where the
        // panel (and so the tray) most likely sits, on the side of the cursor.
        const bool top = panelTop > panelBottom;
        const bool left = panelLeft > panelRight
            || (panelLeft == panelRight && cursor.x() < available.center().x());
        x = left ? available.left() : available.right() + 1 - w;
        y = top ? available.top() : available.bottom() + 1 - h;
    } else {
        enum Edge { Top, Bottom, Left, Right } edge;
        const QPoint c = trayIcon.center();
        if (trayIcon.bottom() < available.top())
            edge = Top;
        else if (trayIcon.top() > available.bottom())
            edge = Bottom;
        else if (trayIcon.right() < available.left())
            edge = Left;
        else if (trayIcon.left() > available.right())
            edge = Right;
        else {
            // No panel reserves space (e.g. a panel that hides itself): the nearest edge.
            const int dTop = c.y() - screen.top();
            const int dBottom = screen.bottom() - c.y();
            const int dLeft = c.x() - screen.left();
            const int dRight = screen.right() - c.x();
            const int least = qMin(qMin(dTop, dBottom), qMin(dLeft, dRight));
            edge = least == dBottom ? Bottom : least == dTop ? Top : least == dRight ? Right : Left;
        }
        switch (edge) {
        case Bottom:
            x = trayIcon.left() - w / 2;
            y = trayIcon.top() - h;
            break;
        case Top:
            x = trayIcon.left() - w / 2;
            y = trayIcon.bottom() + 1;
            break;
        case Left:
            x = trayIcon.right() + 1;
            y = c.y() - h / 2;
            break;
        case Right:
            x = trayIcon.left() - w;
            y = c.y() - h / 2;
            break;
        }
    }
    x = clampInto(x, w, available.left(), available.right() + 1);
    y = clampInto(y, h, available.top(), available.bottom() + 1);
    return QPoint(x, y);
}

int SystrayNotification::rowOfNote(int ID) const
{
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->item(row, ColumnID)->text().toInt() == ID)
            return row;
    }
    return -1;
}

void SystrayNotification::handBack(int ID)
{
    const Notification::Note note = notes->getNote(ID);
    const int row = rowOfNote(note.ID);
    if (note.isNull() || row < 0) {
        emit noteClicked(Notification::Note());
        return;
    }
    // While the receiver handles the note (it may open a modal box, during which more notes
    // arrive), its row takes no clicks: the same request is never answered twice.
    for (int c = 0; c < Columns; ++c)
        model->item(row, c)->setEnabled(false);
    QPointer<SystrayNotification> guard(this);
    emit noteClicked(note);
    if (!guard)
        return;
    const int still = rowOfNote(note.ID);
    if (still >= 0) {
        for (int c = 0; c < Columns; ++c)
            model->item(still, c)->setEnabled(true);
    }
}

void SystrayNotification::on_listNote_clicked(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    QStandardItem* idItem = model->item(index.row(), ColumnID);
    if (!idItem || !idItem->isEnabled())
        return;
    const int ID = idItem->text().toInt();
    if (notes->getNote(ID).isNull()) {
        emit noteClicked(Notification::Note());
        return;
    }
    handBack(ID);
}

void SystrayNotification::on_labelShowAll_linkActivated(const QString&)
{
    QList<int> ids;
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->item(row, ColumnID)->isEnabled())
            ids.append(model->item(row, ColumnID)->text().toInt());
    }
    QPointer<SystrayNotification> guard(this);
    for (int ID : qAsConst(ids)) {
        if (!guard)
            return;
        // Receivers remove notes as they go; a note gone meanwhile is not handed back.
        const int row = rowOfNote(ID);
        if (row >= 0 && model->item(row, ColumnID)->isEnabled())
            handBack(ID);
    }
}

void SystrayNotification::keyPressEvent(QKeyEvent* event)
{
    // Escape closes the pop-up like a click elsewhere; its notes stay.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        hide();
        return;
    }
    // The list takes no focus of its own: the pop-up moves its current row for it.
    const int rows = model->rowCount();
    const int row = listNote->currentIndex().isValid() ? listNote->currentIndex().row() : -1;
    int to = -2;
    switch (event->key()) {
    case Qt::Key_Down:
        to = qMin(row + 1, rows - 1);
        break;
    case Qt::Key_Up:
        to = qMax(row - 1, 0);
        break;
    case Qt::Key_Home:
        to = 0;
        break;
    case Qt::Key_End:
        to = rows - 1;
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (row >= 0)
            on_listNote_clicked(listNote->currentIndex());
        return;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    if (rows > 0 && to >= 0)
        listNote->setCurrentIndex(model->index(to, ColumnText));
}

bool SystrayNotification::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != labelShowAll || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    switch (static_cast<QKeyEvent*>(event)->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return focusNextPrevChild(true);
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        on_labelShowAll_linkActivated(QString());
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

bool SystrayNotification::focusNextPrevChild(bool)
{
    // Two stops, the notes (the pop-up itself) and the "Show all" link: Tab goes back and
    // forth between them and never leaves the pop-up.
    // Only the stop that has the focus looks chosen: the note's row, or a frame round the link.
    if (labelShowAll->hasFocus()) {
        setFocus(Qt::TabFocusReason);
        if (listNote->currentIndex().isValid())
            listNote->selectionModel()->select(listNote->currentIndex(),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
        labelShowAll->setFocus(Qt::TabFocusReason);
        listNote->selectionModel()->clearSelection();
    }
    return true;
}

void SystrayNotification::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // Tab to the pop-up's own link is no reason to close it.
    QWidget* to = QApplication::focusWidget();
    if (to && isAncestorOf(to))
        return;
    hide();
}

void SystrayNotification::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The keyboard focus usually sits in the list, not in the pop-up itself: leaving the
    // window is what "losing the focus" means to the user.
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow())
        hide();
}
