/*
 * Carries the program from the first request to quit to the saved history, inside one close of the
 * window. request() sets flags and closes the window; the close event reaches handleClose(), which
 * may ask the user and then calls run() before it returns. The question, the offline wait and the
 * save boxes can let other events in, so a further request may arrive halfway: m_state decides
 * what becomes of it, and m_question lets it answer the open question. The close is accepted after
 * run() has finished.
 */
#include "ui/mainwindow/exitsequence.h"

#include "config/appconfig.h"
#include "ui/chatsession/chatsession.h"
#include "ui/dialogs/datadirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

// The texts keep the window's translation context: they were the window's and are shown
// over it.

ExitSequence::ExitSequence(ChatSession* session, QWidget* window)
    : QObject(window)
    , m_session(session)
    , m_window(window)
{
}

ExitSequence::~ExitSequence() = default;

// The flags are set before close(), because the close event calls handleClose() before close()
// returns.
void ExitSequence::request(bool askUser)
{
    if (m_state == State::Asking && !askUser && m_question) {
        // Quit while the question is open answers it.
        m_confirmed = true;
        // Ends the exec() that handleClose() is waiting in, further down the stack; that call goes
        // on with the exit, so no second close is needed here.
        m_question->done(QMessageBox::Yes);
        return;
    }
    if (m_state != State::Running)
        return;
    m_confirmed = !askUser;
    m_askOnNextClose = askUser;
    m_window->close();
}

bool ExitSequence::handleClose(bool spontaneous)
{
    // The sequence has run or was skipped by endWithoutSaving(), so nothing is left to ask or
    // save.
    if (m_state == State::Done)
        return true;
    if (m_state != State::Running) {
        // A close while the question or the sequence runs: the first request decides.
        if (m_state == State::Asking && !spontaneous && m_question) {
            m_confirmed = true;
            m_question->done(QMessageBox::Yes);
        }
        // The window stays for now: the outer handleClose() call, still on the stack, returns the
        // answer that counts.
        return false;
    }

    const bool ask = !m_confirmed && (spontaneous || m_askOnNextClose);
    // Used up by this close: after a No, a later plain close() from code must not ask again.
    m_askOnNextClose = false;
    if (ask) {
        m_state = State::Asking;
        auto* box = new QMessageBox(QMessageBox::Warning,
            QCoreApplication::translate("MainWindow", "Exit Parlox"),
            QCoreApplication::translate("MainWindow", "Do you really want to quit Parlox?"),
            QMessageBox::Yes | QMessageBox::No, m_window);
        box->setDefaultButton(QMessageBox::No);
        m_question = box;
        QString warning;
        if (const int sending = m_session->pendingSendCount())
            warning = QCoreApplication::translate("MainWindow",
                "%n message(s) are still being sent and will be marked as failed.", nullptr,
                sending);
        box->setInformativeText(warning);
        // Nothing periodic happens while the user decides.
        m_session->holdSchedule(true);
        const int answer = box->exec();
        delete box;
        m_session->holdSchedule(false);
        // A request(false) that came while the box was open has set m_confirmed and outweighs the
        // button.
        if (answer != QMessageBox::Yes && !m_confirmed) {
            m_state = State::Running;
            return false;
        }
    }
    // Set before run(), so that a close arriving during the offline wait or a save box is refused.
    m_state = State::Exiting;
    run();
    return true;
}

void ExitSequence::endWithoutSaving()
{
    m_session->beginExit();
    m_state = State::Done;
}

void ExitSequence::run()
{
    // No fetch may start during or after the save.
    m_session->beginExit();
    // The order matters: the views hand over their drafts and the unanswered sends become failed
    // before the history is written, so the file holds both.
    emit started();
    m_session->goOffline(m_waitMs);
    emit aboutToSave();
    m_session->failPendingSends();

    // The settings may have moved the data directory during the run: the history goes there
    // now, unless nothing can be written there, in which case it stays where it came from.
    QString fallbackNotice;
    const QString userDir = m_session->userDir();
    AppConfig* config = m_session->services().config;
    if (!userDir.isEmpty() && config) {
        const DataDirectory::SaveTarget target =
            DataDirectory::saveTarget(config->userDir(m_session->ownID()), userDir);
        if (target.fellBack)
            fallbackNotice = DataDirectory::fallbackText(config->recordPath(), userDir);
        else if (!target.directory.isEmpty())
            m_session->setUserDir(target.directory);
    }

    bool saved = false;
    // Without a data directory nothing is written and finished() reports false.
    if (!m_session->userDir().isEmpty()) {
        const bool keys = saveUntilDone(true);
        // The history is tried even when the user gave up on the keys; with the operands swapped,
        // a failed key save would skip it.
        saved = saveUntilDone(false) && keys;
    }
    // Told after a successful save, since before it the text might not be true.
    if (saved && !fallbackNotice.isEmpty()) {
        QMessageBox box(QMessageBox::Information,
            QCoreApplication::translate("MainWindow", "History kept in place"), fallbackNotice,
            QMessageBox::Ok, m_window);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    // Done comes before finished(), so slots already see the final state.
    m_state = State::Done;
    emit finished(saved);
}

bool ExitSequence::saveUntilDone(bool keys)
{
    for (;;) {
        if (keys ? m_session->savePeerKeys() : m_session->compactHistory())
            return true;
        // Read afresh for each box, after the failed attempt.
        const QString userDir = m_session->userDir();
        QMessageBox box(QMessageBox::Critical,
            keys ? QCoreApplication::translate("MainWindow", "Cannot save keys")
                 : QCoreApplication::translate("MainWindow", "Cannot save history"),
            keys ? QCoreApplication::translate("MainWindow",
                "Parlox cannot write the keys of your conversations to %1.\n"
                "Free some space or check the permissions, then retry. If you quit "
                "anyway, the keys made in this session are lost.")
                       .arg(QDir::toNativeSeparators(userDir + QStringLiteral("/session2.dat")))
                 : QCoreApplication::translate("MainWindow",
                     "Parlox cannot write the conversation history in %1.\n"
                     "Free some space or check the permissions, then retry. If you quit "
                     "anyway, the messages of this session are lost.")
                       .arg(QDir::toNativeSeparators(userDir)),
            QMessageBox::Retry, m_window);
        box.setTextFormat(Qt::PlainText);
        box.addButton(
            QCoreApplication::translate("MainWindow", "Quit anyway"), QMessageBox::DestructiveRole);
        box.setDefaultButton(QMessageBox::Retry);
        // The added button has no standard value, so whatever is not Retry counts as giving up.
        if (box.exec() != QMessageBox::Retry)
            return false;
    }
}
