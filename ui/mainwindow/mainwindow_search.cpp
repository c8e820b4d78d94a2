// Finding messages: the find bar over the open conversation (Ctrl+F), the search over all
// conversations (Ctrl+Shift+F), and the full-text index kept in step with the history.
#include "ui/chatlogic/conversationfinder.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/search/findbar.h"
#include "ui/search/searchdialog.h"

#include <QTabWidget>
#include <QTextBrowser>
#include <QTextEdit>

namespace {

// Records indexed in one step between events: about 50 ms of work.
constexpr int IndexStepRecords = 2000;

} // namespace

// The index is filled in small steps: this timer runs stepSearchIndex once, and each step starts
// it again while records remain. Calling this again does no harm, since the unique connection
// isn't doubled and an index already open returns early. Without a user directory there is no
// place for the file, so nothing is opened.
void MainWindow::setUpSearch()
{
    d->searchIndexTimer.setSingleShot(true);
    d->searchIndexTimer.setInterval(0);
    connect(&d->searchIndexTimer, &QTimer::timeout, this, &MainWindow::stepSearchIndex,
        Qt::UniqueConnection);
    const QString userDir = d->session->userDir();
    if (userDir.isEmpty() || d->searchIndex.isOpen())
        return;
    // Derived from the history: a missing or damaged file is made anew and filled again.
    if (d->searchIndex.open(userDir + QStringLiteral("/search.db")))
        d->searchIndexTimer.start();
}

// Indexes up to 2000 records per call; a true result from sync asks for another step. The zero
// interval lets waiting events run in between. Once the exit sequence leaves Running the chain
// ends, as nothing starts the timer again.
void MainWindow::stepSearchIndex()
{
    if (d->exit->state() != ExitSequence::State::Running || !d->searchIndex.isOpen())
        return;
    if (d->searchIndex.sync(d->session->sessions(), IndexStepRecords))
        d->searchIndexTimer.start();
}

void MainWindow::findInConversation()
{
    ConversationTab* tab = findConversation(d->currentPeer);
    if (!tab || !tab->loaded)
        return;
    if (!d->findBar) {
        d->findBar = new FindBar(d->ui.tabSession);
        connect(d->findBar, &FindBar::findRequested, this, &MainWindow::onFindRequested);
        connect(d->findBar, &FindBar::closed, this, &MainWindow::onFindClosed);
        connect(d->findBar, &FindBar::dateRequested, this, &MainWindow::onDateRequested);
    }
    // Over the top right corner of the conversation, below the tabs.
    d->findBar->adjustSize();
    // At least 420 pixels or the bar's own hint, but never wider than the tab widget. With a hint
    // of 380 and a tab widget of 1000 the bar is 420 wide at x = 580; with a tab widget of 300 it
    // is 300 wide at x = 0.
    const int width = qMin(d->ui.tabSession->width(), qMax(420, d->findBar->sizeHint().width()));
    d->findBar->resize(width, d->findBar->sizeHint().height());
    d->findBar->move(d->ui.tabSession->width() - width, d->tabBar->height());
    d->findBar->activate();
}

void MainWindow::onFindRequested(const QString& text, bool backward)
{
    ConversationTab* tab = findConversation(d->currentPeer);
    if (!tab || !tab->loaded || text.isEmpty())
        return;
    // The record number counts within one conversation's records, so it means nothing in another
    // one. After a change of peer the search starts afresh from -1.
    if (d->findPeer != tab->peer) {
        d->findPeer = tab->peer;
        d->findRecord = -1;
    }
    const int index =
        ConversationFinder::findRecord(tab->pager.records(), text, d->findRecord, backward);
    // A miss leaves findRecord alone, so the next request goes on from the last hit.
    if (index < 0) {
        tab->clearMarks();
        d->findBar->setResult(false, 0);
        return;
    }
    d->findRecord = index;
    d->findBar->setResult(true, tab->showRecord(index, text));
}

void MainWindow::onDateRequested(const QDate& date)
{
    ConversationTab* tab = findConversation(d->currentPeer);
    if (!tab || !tab->loaded)
        return;
    const int index = ConversationFinder::firstOnOrAfter(tab->pager.records(), date);
    if (index < 0)
        return;
    // The record jumped to becomes the starting point of the next find.
    d->findPeer = tab->peer;
    d->findRecord = index;
    tab->showRecord(index, QString());
}

void MainWindow::onFindClosed()
{
    // The marks are in the conversation last searched, which need not be the one now shown.
    if (ConversationTab* tab = findConversation(d->findPeer))
        tab->clearMarks();
    d->findRecord = -1;
    focusComposer();
}

void MainWindow::searchAllConversations()
{
    if (!d->searchDialog) {
        d->searchDialog = new SearchDialog(
            [this](const QString& text) {
                // A step more of what is not indexed yet (the rest follows between events).
                d->searchIndex.sync(d->session->sessions(), 20000);
                return d->searchIndex.search(text);
            },
            [this](const QString& peer) { return d->session->friends().value(peer).remarks; },
            this);
        connect(
            d->searchDialog, &SearchDialog::hitActivated, this, &MainWindow::onSearchHitActivated);
    }
    d->searchDialog->show();
    d->searchDialog->raise();
    d->searchDialog->activateWindow();
}

void MainWindow::onSearchHitActivated(const QString& peer, int position, const QString& text)
{
    openConversation(peer, true);
    ConversationTab* tab = findConversation(peer);
    if (!tab || !tab->loaded)
        return;
    // The hit's position is used as a record index, so the find bar goes on from here.
    d->findPeer = peer;
    d->findRecord = position;
    tab->showRecord(position, text);
    tab->view->setFocus(Qt::OtherFocusReason);
}
