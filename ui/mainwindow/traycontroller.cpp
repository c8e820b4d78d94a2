/*
 * Keeps the program present in the system tray: an icon with an unread badge, a tool tip, a menu
 * of online states, a popup of notices and desktop notifications. Setters store a value and then
 * have showIcon or showToolTip draw from the stored fields, so neither needs arguments. Notes
 * enter through addNote and leave through settle or the popup itself; updateAlert turns the
 * popup's count into the alert icon and the notices button. What the user chooses goes out as
 * signals for the owner to act on.
 */
#include "ui/mainwindow/traycontroller.h"

#include "ui/dialogs/onlinestateview.h"
#include "ui/notification/desktopnotifier.h"
#include "ui/notification/systraynotification.h"

#include <QCoreApplication>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QToolButton>

namespace {

const char NotificationIcon[] = ":/Icons/notification.png";

// The texts keep the window's translation context: they were the window's.
QString trWindow(const char* text)
{
    // Callers wrap their literals in QT_TRANSLATE_NOOP, since a text passed as a variable would
    // not be collected for translation.
    return QCoreApplication::translate("MainWindow", text);
}

} // namespace

TrayController::TrayController(
    const QList<int>& states, QToolButton* noticesButton, QObject* parent)
    : QObject(parent)
    , m_states(states)
    , m_icon(new QSystemTrayIcon(this))
    , m_menu(new QMenu)
    , m_popup(new SystrayNotification)
    , m_notifier(new DesktopNotifier(this))
    , m_noticesButton(noticesButton)
{
    showToolTip();
    m_icon->setContextMenu(m_menu);
    connect(m_icon, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            // Other reasons, such as the right click that opens the context menu, must not bring
            // up the notes as well.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                showNotes();
        });
    connect(m_menu, &QMenu::aboutToShow, this, &TrayController::fillMenu);
    connect(m_menu, &QMenu::triggered, this, [this](QAction* action) {
        // fillMenu stores these numbers: -1 for quitting, 0 for the line with the own ID, which
        // does nothing, and the state itself otherwise. A state must therefore be above 0 to be
        // reported.
        const int data = action->data().toInt();
        if (data == -1)
            emit quitChosen();
        else if (data > 0)
            emit stateChosen(data);
    });
    connect(m_popup, &SystrayNotification::noteClicked, this, &TrayController::noteClicked);
    connect(m_popup, &SystrayNotification::countChanged, this, [this](int) { updateAlert(); });
    connect(
        m_notifier, &DesktopNotifier::noteActivated, this, &TrayController::desktopNoteActivated);
    if (m_noticesButton) {
        connect(m_noticesButton, &QToolButton::clicked, this, [this] {
            if (m_popup->noteCount() == 0)
                return;
            const QPoint corner =
                m_noticesButton->mapToGlobal(QPoint(0, m_noticesButton->height()));
            // A single pixel at the button's lower left corner takes the place of the tray icon's
            // rectangle as the popup's anchor.
            m_popup->popUp(QRect(corner, QSize(1, 1)));
        });
    }
}

TrayController::~TrayController()
{
    // Popup and menu were made without a parent, so they are deleted here; the icon and the
    // notifier are children and go with this object.
    delete m_popup;
    delete m_menu;
}

bool TrayController::isAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayController::setOwnID(const QString& ID)
{
    m_ownID = ID;
}

void TrayController::show()
{
    if (isAvailable())
        m_icon->show();
}

void TrayController::hide()
{
    m_icon->hide();
    m_popup->close();
}

void TrayController::setStateIcon(const QString& path)
{
    m_stateIcon = path;
    showIcon();
}

void TrayController::setDisconnected(bool lost)
{
    m_lost = lost;
    showToolTip();
}

void TrayController::setUnread(int count)
{
    count = qMax(0, count);
    // An unchanged count would only draw the whole set of badge sizes again.
    if (count == m_unread)
        return;
    m_unread = count;
    showIcon();
    showToolTip();
}

void TrayController::showIcon()
{
    // While notes wait, the notification icon covers the state icon. The state's path is kept and
    // shows again once the popup is empty.
    const QIcon base(m_alert ? QString::fromLatin1(NotificationIcon) : m_stateIcon);
    m_icon->setIcon(badged(base, m_unread));
}

void TrayController::showToolTip()
{
    QString tip = m_lost ? trWindow(QT_TRANSLATE_NOOP("MainWindow", "Parlox - disconnected"))
                         : trWindow(QT_TRANSLATE_NOOP("MainWindow", "Parlox"));
    if (m_unread > 0)
        tip += QLatin1Char('\n')
            + QCoreApplication::translate("MainWindow", "%n unread message(s)", nullptr, m_unread);
    m_icon->setToolTip(tip);
}

QIcon TrayController::badged(const QIcon& icon, int count)
{
    if (count <= 0 || icon.isNull())
        return icon;
    // Drawn at the sizes trays ask for, each crisp at its own size.
    QIcon result;
    // Counts above 99 are shortened to "99+" to fit the badge.
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    for (int side : { 16, 22, 24, 32, 48, 64 }) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        icon.paint(&painter, QRect(0, 0, side, side));
        QFont font;
        font.setBold(true);
        // Sizes follow the side in whole pixels. At 16 the font is 9 and the badge 10 high; at 64
        // they are 36 and 40. The width is at least the height, which makes a single digit a
        // circle, and at most the side, so a long text cannot leave the icon.
        font.setPixelSize(qMax(7, side * 9 / 16));
        painter.setFont(font);
        const int height = qMax(8, side * 5 / 8);
        const int width =
            qMin(side, qMax(height, painter.fontMetrics().horizontalAdvance(text) + height / 3));
        const QRectF badge(side - width, side - height, width, height);
        QPainterPath pill;
        pill.addRoundedRect(badge, height / 2.0, height / 2.0);
        painter.fillPath(pill, QColor(0xd0, 0x20, 0x20));
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
        // Painting must end before the pixmap is handed on, as it is copied there.
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

// With announceIt false the note is only listed in the popup, without a desktop notification.
void TrayController::addNote(const Notification::Note& note, bool announceIt)
{
    m_popup->addNote(note);
    if (announceIt)
        m_notifier->announce(note);
    updateAlert();
}

void TrayController::announce(const Notification::Note& note)
{
    m_notifier->announce(note);
}

// Takes back the desktop notification only; the note stays in the popup until settle.
void TrayController::withdraw(int type, const QString& sourceID)
{
    m_notifier->withdraw(type, sourceID);
}

void TrayController::settle(const Notification::Note& note)
{
    m_notifier->withdraw(note.type, note.sourceID);
    m_popup->removeNote(note.ID);
    if (m_popup->noteCount() == 0)
        m_popup->hide();
    // Harmless if countChanged has already led here: updateAlert redraws the icon only when the
    // alert turns on or off.
    updateAlert();
}

int TrayController::noteCount() const
{
    return m_popup->noteCount();
}

void TrayController::showNotes()
{
    if (m_popup->noteCount() == 0)
        emit activateRequested();
    else
        m_popup->popUp(m_icon->geometry());
}

SystrayNotification* TrayController::popup() const
{
    return m_popup;
}

QMenu* TrayController::menu() const
{
    return m_menu;
}

void TrayController::fillMenu()
{
    // Filled once, when first opened, with the own ID known at that moment; setOwnID has to come
    // before.
    if (!m_menu->isEmpty())
        return;
    m_menu->addAction(m_ownID)->setData(0);
    m_menu->addSeparator();
    for (int state : qAsConst(m_states)) {
        m_menu
            ->addAction(
                QIcon(OnlineStateView::iconPath(state, true)), OnlineStateView::name(state, true))
            ->setData(state);
    }
    m_menu->addSeparator();
    m_menu
        ->addAction(QIcon(QStringLiteral(":/Icons/exit.png")),
            trWindow(QT_TRANSLATE_NOOP("MainWindow", "Quit")))
        ->setData(-1);
}

void TrayController::updateAlert()
{
    const int count = m_popup->noteCount();
    // Compares whether there are notes, not how many: going from 1 to 2 leaves the icon alone,
    // from 0 to 1 or back redraws it.
    if ((count > 0) != m_alert) {
        m_alert = count > 0;
        showIcon();
    }
    // Without a tray the notices are reached through the button with their count.
    if (m_noticesButton) {
        m_noticesButton->setVisible(!isAvailable() && count > 0);
        m_noticesButton->setText(QString::number(count));
    }
}
