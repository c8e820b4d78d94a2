#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into the Qt signal terminationRequested(), delivered by
// the event loop: a signal handler may do almost nothing, so it only writes a byte into a
// pipe that a QSocketNotifier watches. One instance per process.
class TerminationNotifier : public QObject {
    Q_OBJECT
public:
    explicit TerminationNotifier(QObject* parent = nullptr);
    ~TerminationNotifier() override;

    // False when the pipe or the handlers could not be set up (the default action of the
    // signals then stays in force).
    bool isActive() const { return m_notifier != nullptr; }

signals:
    // signalNumber is the signal that arrived first since the last emission.
    void terminationRequested(int signalNumber);

private:
    void onReadable();

    QSocketNotifier* m_notifier = nullptr;
};
