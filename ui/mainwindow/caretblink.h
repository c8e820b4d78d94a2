#pragma once

#include <QObject>
#include <QTimer>

class QCoreApplication;

// A text caret blinks with two wake-ups a second for as long as its field has the focus, also
// in a window left alone all day. Like other desktops, the blinking stops after a while
// without keyboard or mouse input (the caret stays shown) and starts again with the next key
// or click. One per process; installing it again only changes the idle time.
class CaretBlink : public QObject {
    Q_OBJECT
public:
    static void limit(int idleMs = 10000);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit CaretBlink(QCoreApplication* app);
    void stopBlinking();

    QTimer idle;
    int flashTime = 0; // the desktop's own, restored on input
    bool stopped = false;
};
