/*
 * Stops caret blinking in the whole application after a spell without input by setting the cursor
 * flash time to 0, and restores the original time on the next input. A single object, child of the
 * QApplication, watches the application's events and restarts a one-shot timer on input.
 */
#include "ui/mainwindow/caretblink.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>

namespace {
// Turns null when the application deletes its child.
QPointer<CaretBlink> instance;
}

void CaretBlink::limit(int idleMs)
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    if (!instance)
        instance = new CaretBlink(app);
    instance->idle.setInterval(idleMs);
    instance->idle.start();
}

CaretBlink::CaretBlink(QCoreApplication* app)
    : QObject(app)
    , flashTime(QApplication::cursorFlashTime())
{
    idle.setSingleShot(true);
    connect(&idle, &QTimer::timeout, this, &CaretBlink::stopBlinking);
    app->installEventFilter(this);
}

void CaretBlink::stopBlinking()
{
    // A flash time of 0 or less means that blinking is already off, so there is nothing to stop or
    // restore.
    if (stopped || flashTime <= 0)
        return;
    stopped = true;
    // Text fields stop their blink timers when the time changes, the caret left shown.
    QApplication::setCursorFlashTime(0);
}

bool CaretBlink::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::InputMethod:
        if (stopped) {
            stopped = false;
            QApplication::setCursorFlashTime(flashTime);
        }
        idle.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
