#pragma once

#include <QObject>
#include <QPointer>

class ChatSession;
class QMessageBox;
class QWidget;

// How the program ends, once: the states Running -> (Asking ->) Exiting -> Done. Asking is
// the question to the user (a close from the window manager, or one that asked for it);
// Quit, close() from code and the desktop's end of session do not ask. Exiting stops the
// chat session, sends the offline request and waits for its answer at most waitLimit() ms,
// fails the sends still without an answer, and writes the peer keys and the history
// (asking to retry what cannot be written). Requests to close while it runs are ignored; a
// close from code while the question is open answers it.
//
// The window does its own share through the signals, which are emitted from inside run().
class ExitSequence : public QObject {
    Q_OBJECT
public:
    enum class State { Running, Asking, Exiting, Done };
    Q_ENUM(State)

    // Boxes open over the window.
    ExitSequence(ChatSession* session, QWidget* window);
    ~ExitSequence() override;

    State state() const { return m_state; }
    // Requests may still go out: nothing has been decided yet.
    bool maySend() const { return m_state == State::Running || m_state == State::Asking; }
    int waitLimit() const { return m_waitMs; }
    void setWaitLimit(int milliseconds) { m_waitMs = milliseconds; }

    // Asks the window to close; with askUser the user is asked first.
    void request(bool askUser);
    // The window is about to close: true when it may (the sequence ran or had run), false to
    // keep it open. spontaneous: the close came from the window manager.
    bool handleClose(bool spontaneous);
    // Ends without the sequence: nothing is sent or saved (a second instance, a test's kill).
    void endWithoutSaving();

signals:
    // The sequence started; before the offline request (close what runs event loops).
    void started();
    // The offline wait is over; take what the views hold (drafts) before the save.
    void aboutToSave();
    void finished(bool saved);

private:
    void run();
    bool saveUntilDone(bool keys);

    ChatSession* m_session;
    QWidget* m_window;
    State m_state = State::Running;
    bool m_confirmed = false; // closes without asking
    bool m_askOnNextClose = false;
    int m_waitMs = 3000;
    QPointer<QMessageBox> m_question;
};
