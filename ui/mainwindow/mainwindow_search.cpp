// Finding messages: the find bar over the open conversation (Ctrl+F), the search over all
// conversations (Ctrl+Shift+F), and the full-text index kept in step with the history.
#include "ui/chatlogic/conversationfinder.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/search/findbar.h"
#include "ui/search/searchdialog.h"

#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>

namespace {

// Records indexed in one step between events: about 50 ms of work.
constexpr int IndexStepRecords = 2000;

} // namespace

void MainWindow::setUpSearch()
{
    d->searchIndexTimer.setSingleShot(true);
    d->searchIndexTimer.setInterval(0);
    connect(&d->searchIndexTimer, &QTimer::timeout, this, &MainWindow::stepSearchIndex,
        Qt::UniqueConnection);
    if (d->userDir.isEmpty() || d->searchIndex.isOpen())
        return;
    // Derived from the history: a missing or damaged file is made anew and filled again.
    if (d->searchIndex.open(d->userDir + QStringLiteral("/search.db")))
        d->searchIndexTimer.start();
}

void MainWindow::stepSearchIndex()
{
    if (d->exitState != MainWindowPrivate::ExitState::Running || !d->searchIndex.isOpen())
        return;
    if (d->searchIndex.sync(d->sessionStore, IndexStepRecords))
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
    if (d->findPeer != tab->peer) {
        d->findPeer = tab->peer;
        d->findRecord = -1;
    }
    const int index =
        ConversationFinder::findRecord(tab->pager.records(), text, d->findRecord, backward);
    if (index < 0) {
        tab->view->setExtraSelections({});
        d->findBar->setResult(false, 0);
        return;
    }
    d->findRecord = index;
    d->findBar->setResult(true, showFoundRecord(tab, index, text));
}

void MainWindow::onDateRequested(const QDate& date)
{
    ConversationTab* tab = findConversation(d->currentPeer);
    if (!tab || !tab->loaded)
        return;
    const int index = ConversationFinder::firstOnOrAfter(tab->pager.records(), date);
    if (index < 0)
        return;
    d->findPeer = tab->peer;
    d->findRecord = index;
    showFoundRecord(tab, index, QString());
}

void MainWindow::onFindClosed()
{
    if (ConversationTab* tab = findConversation(d->findPeer))
        tab->view->setExtraSelections({});
    d->findRecord = -1;
    focusComposer();
}

int MainWindow::showFoundRecord(ConversationTab* tab, int index, const QString& text)
{
    ConversationPager& pager = tab->pager;
    if (index < 0 || index >= pager.recordCount())
        return 0;
    QTextDocument* document = tab->view->document();
    // The found record with its neighbours, however far back it is.
    if (index < pager.firstShown() || index >= pager.endShown())
        pager.showAround(document, index);
    const QTextBlock header =
        ConversationPager::recordBlock(document, pager.records().at(index).ID);
    if (!header.isValid())
        return 0;
    QTextBlock last = header;
    while (last.next().isValid() && ConversationPager::recordOf(last.next()) == 0)
        last = last.next();
    const int end = last.position() + last.length();

    // Every match the view shows in yellow, the one in the found record in orange.
    QList<QTextEdit::ExtraSelection> marks;
    QTextCursor current;
    for (const QTextCursor& match : ConversationFinder::occurrences(document, text)) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = match;
        const bool inRecord =
            match.selectionStart() >= header.position() && match.selectionEnd() <= end;
        if (inRecord && current.isNull())
            current = match;
        mark.format.setBackground(
            inRecord && current == match ? QColor(0xff, 0xa0, 0x40) : QColor(0xff, 0xee, 0x70));
        marks.append(mark);
    }
    tab->view->setExtraSelections(marks);
    QTextCursor cursor = current.isNull() ? QTextCursor(header) : current;
    // Scrolled so the record stands near the middle, with its neighbours around it.
    QScrollBar* bar = tab->view->verticalScrollBar();
    tab->view->setTextCursor(QTextCursor(header));
    const int top = tab->view->cursorRect().top() + bar->value();
    bar->setValue(qMax(0, top - tab->view->viewport()->height() / 3));
    cursor.clearSelection();
    tab->view->setTextCursor(cursor);
    return marks.size();
}

void MainWindow::searchAllConversations()
{
    if (!d->searchDialog) {
        d->searchDialog = new SearchDialog(
            [this](const QString& text) {
                // A step more of what is not indexed yet (the rest follows between events).
                d->searchIndex.sync(d->sessionStore, 20000);
                return d->searchIndex.search(text);
            },
            [this](const QString& peer) {
                const auto it = d->friends.constFind(peer);
                return it != d->friends.cend() ? it->remarks : QString();
            },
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
    d->findPeer = peer;
    d->findRecord = position;
    showFoundRecord(tab, position, text);
    tab->view->setFocus(Qt::OtherFocusReason);
}
