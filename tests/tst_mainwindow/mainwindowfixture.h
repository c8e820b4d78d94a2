#pragma once

// Shared by the main-window tests: a logged-in desktop (transport, account and conversation
// services of its own), access to the window's internals, and a helper that answers the
// message boxes the window opens.

#include "account/account.h"
#include "config/appconfig.h"
#include "conversation/conversation.h"
#include "net/serverconnection.h"
#include "serverprocess.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <functional>
#include <memory>

class MainWindowTester {
public:
    static MainWindowPrivate* d(MainWindow* window) { return window->d.get(); }
    static bool sendContent(MainWindow* window, const QByteArray& content, const QString& peer)
    {
        return window->sendContent(content, peer);
    }
    static void openConversation(MainWindow* window, const QString& peer)
    {
        window->openConversation(peer, true);
    }
    // The open conversation with the peer, or null.
    static ConversationTab* conversation(MainWindow* window, const QString& peer)
    {
        for (const auto& tab : window->d->conversations)
            if (tab->peer == peer)
                return tab.get();
        return nullptr;
    }
    // Opens the conversation, types the text into its composer and presses Return, as the
    // user does; the composer (empty once the message went), or null.
    static QTextEdit* typeAndSend(MainWindow* window, const QString& peer, const QString& text)
    {
        openConversation(window, peer);
        ConversationTab* tab = conversation(window, peer);
        if (!tab)
            return nullptr;
        QTest::keyClicks(tab->composer, text);
        QTest::keyClick(tab->composer, Qt::Key_Return);
        return tab->composer;
    }
    static void closeConversation(MainWindow* window, const QString& peer)
    {
        window->closeConversation(peer);
    }
    static void restoreConversations(MainWindow* window) { window->restoreConversations(); }
    static void highlightTab(MainWindow* window, const QString& peer, bool on)
    {
        window->highlightTab(peer, on);
    }
    static void answerFriendRemoved(MainWindow* window, const QString& peer)
    {
        window->answerFriendRemoved(peer);
    }
    static void setRemarks(MainWindow* window, const QString& peer, const QString& remarks)
    {
        window->onFriendRemarksChanged(peer, remarks);
    }
    static void leaveTabs(MainWindow* window)
    {
        QHoverEvent event(QEvent::HoverLeave, QPoint(-1, -1), QPoint(-1, -1));
        window->onMouseHoverLeave(window->d->tabBar, &event);
    }
    // An entry of the application menu chosen (3 Settings, 4 About, 5 Quit).
    static void chooseAppMenuEntry(MainWindow* window, int data)
    {
        QAction action;
        action.setData(data);
        window->onAppMenuClicked(&action);
    }
    // The mouse enters the tab bar over the tab with this index.
    static void hoverTab(MainWindow* window, int index)
    {
        QTabBar* bar = window->d->tabBar;
        const QPoint pos = bar->tabRect(index).center();
        QHoverEvent event(QEvent::HoverEnter, pos, QPoint(-1, -1));
        window->onMouseHoverEnter(bar, &event);
    }
};

// One desktop: its own transport and services, logged in as one user.
struct Desktop {
    explicit Desktop(const ServerProcess& server)
        : account(&connection)
        , conversation(&connection)
    {
        connection.setRootServer(server.host(), server.port());
    }

    bool logIn(const QString& id, const QString& password)
    {
        QSignalSpy finished(&account, &Account::verifyFinished);
        if (!account.verify(id, password) && finished.isEmpty())
            return false;
        if (!QTest::qWaitFor([&]() { return !finished.isEmpty(); }, 15000))
            return false;
        return finished.at(0).at(0).value<Account::VerifyError>() == Account::Ok;
    }

    MainWindow::Services services(AppConfig* config)
    {
        MainWindow::Services s;
        s.config = config;
        s.account = &account;
        s.conversation = &conversation;
        return s;
    }

    ServerConnection connection;
    Account account;
    Conversation conversation;
};

// Answers every message box that appears: the answer function picks the button (by
// default Yes, else OK). Titles and texts of the boxes seen are kept.
class BoxAnswerer : public QObject {
public:
    using Answer = std::function<QMessageBox::StandardButton(const QMessageBox*)>;

    BoxAnswerer()
    {
        connect(&timer, &QTimer::timeout, this, [this] { answer(); });
        timer.start(20);
    }

    void setAnswer(const Answer& a) { answerFunction = a; }
    QStringList titles;
    QStringList texts;

    bool sawTitle(const QString& title) const { return titles.contains(title); }

private:
    void answer()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->property("answered").toBool())
                continue;
            box->setProperty("answered", true);
            titles << box->windowTitle();
            texts << box->text();
            QMessageBox::StandardButton button = QMessageBox::NoButton;
            if (answerFunction)
                button = answerFunction(box);
            if (button == QMessageBox::Ignore)
                continue; // the answer function dealt with the box itself
            if (button == QMessageBox::NoButton)
                button = box->button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
            if (QAbstractButton* b = box->button(button))
                b->click();
            else if (box->escapeButton())
                box->escapeButton()->click();
            else
                box->reject();
        }
    }

    QTimer timer;
    Answer answerFunction;
};

// Shows the window and waits until its first-show steps ran; the polling timer is sped up
// so that a test does not wait 30 s for a friend-list query.
inline bool showAndStart(MainWindow* window, int tickMs = 20)
{
    window->show();
    MainWindowPrivate* d = MainWindowTester::d(window);
    const bool started =
        QTest::qWaitFor([d]() { return d->session->isTicking() || d->instanceRefused; }, 10000);
    if (started && d->session->isTicking())
        d->session->setTickInterval(tickMs);
    return started;
}
