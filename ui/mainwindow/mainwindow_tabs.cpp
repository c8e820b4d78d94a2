// Conversation tabs: opening, restoring, switching, highlighting and closing them, the
// paged message view, drafts and the links inside the view.
#include "ui/chatlogic/biditext.h"
#include "ui/chatlogic/emojiimages.h"
#include "ui/chatlogic/linkpolicy.h"
#include "ui/common/palettecolors.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/mainwindow/composeredit.h"
#include "ui/mainwindow/conversationtab.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFileInfo>
#include <QHoverEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTabBar>
#include <QTextBrowser>
#include <QTextEdit>

// Pages are matched by their "ID" property, as a tab's index shifts when one before it closes.
// Gives -1 for a peer without a tab.
int MainWindow::findTab(const QString& peer) const
{
    for (int i = 0; i < d->ui.tabSession->count(); ++i)
        if (d->ui.tabSession->widget(i)->property("ID").toString() == peer)
            return i;
    return -1;
}

// The pointer belongs to d->conversations and lasts until closeConversation. Code that may have
// run an event loop must look the tab up again instead of keeping it.
ConversationTab* MainWindow::findConversation(const QString& peer) const
{
    for (const auto& conversation : d->conversations)
        if (conversation->peer == peer)
            return conversation.get();
    return nullptr;
}

QString MainWindow::cacheDirectory() const
{
    const QString userDir = d->session->userDir();
    return userDir.isEmpty() ? QString() : userDir + QStringLiteral("/cache");
}

RenderOptions MainWindow::renderOptions(const QString& peer) const
{
    RenderOptions options;
    options.ownID = d->ownID;
    options.sanitizer.cacheDirectory = cacheDirectory();
    options.sanitizer.trustOwnReferences = true;
    const ConversationTab* tab = findConversation(peer);
    // A viewport of 100 pixels or less is taken as not laid out yet, and the tab widget's width is
    // used in its place. A viewport of 80 in a tab widget of 700 thus renders for 700.
    const int width = tab && tab->view->viewport()->width() > 100 ? tab->view->viewport()->width()
                                                                  : d->ui.tabSession->width();
    options.sanitizer.viewWidth = width;
    options.sanitizer.devicePixelRatio = tab ? tab->view->devicePixelRatioF() : devicePixelRatioF();
    options.emojiImages = emojiImages();
    if (peer != d->ownID)
        options.peerName = displayName(peer);
    // As tall as a line of the view's text (the messages' 15-pixel font).
    QFont font = tab ? tab->view->font() : this->font();
    font.setPixelSize(MessageRenderer::TextPixelSize);
    options.emojiSize = QFontMetrics(font).height();
    return options;
}

// The set is made once per image folder and kept until the chooser names another folder. It is
// shared: render options handed out earlier keep their old set alive when a new one replaces it
// here.
std::shared_ptr<const EmojiImageSet> MainWindow::emojiImages() const
{
    const QString folder = d->emoticonChooser->imageDirectory();
    if (d->emojiImages && d->emojiImages->directory() == folder)
        return d->emojiImages;
    // One listing of the folder instead of a look-up per emoji of the catalogue.
    QSet<QString> files;
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().endsWith(QLatin1String(".png")))
            files.insert(it.fileName());
    }
    auto set = std::make_shared<EmojiImageSet>(
        EmojiImageSet::fromCatalog(d->emoticonChooser->catalog(), files));
    set->setDirectory(folder);
    d->emojiImages = set;
    return d->emojiImages;
}

// Makes the tab if needed, clears the peer's notes, brings the tab to front when asked, saves the
// draft of the conversation left, loads the messages on first showing and then makes the peer
// current. The session entry must exist before loadConversation, which gives up when the entry's
// ID does not match.
void MainWindow::openConversation(const QString& peer, bool focus)
{
    if (peer.isEmpty() || d->exit->state() == ExitSequence::State::Done)
        return;
    ConversationTab* tab = findConversation(peer);
    if (!tab) {
        UserSession& sessions = d->session->sessions();
        if (!sessions.existSession(peer))
            sessions.addSession(peer);
        tab = createConversationTab(peer);
    }

    bool removed = false;
    // The loop walks its own list, so that removeNote can change the stored notes during it.
    const QList<Notification::Note> notes = d->notes->allNotes();
    for (const Notification::Note& note : notes) {
        if (note.type == Notification::NewMessage && note.sourceID == peer) {
            d->notes->removeNote(note.ID);
            removed = true;
        }
    }
    d->tray->withdraw(Notification::NewMessage, peer);
    if (removed && peer != d->ownID)
        d->session->receiveFrom(peer);

    // A real change of tab emits currentChanged, and on_tabSession_currentChanged calls this
    // method again with focus false. That inner call does the switch and sets currentPeer, so the
    // outer one then finds the peer current and skips the draft and the highlight below.
    if (focus)
        d->ui.tabSession->setCurrentIndex(findTab(peer));

    // Must run before currentPeer is replaced, as it still names the conversation being left.
    if (peer != d->currentPeer) {
        highlightTab(peer, false);
        if (!d->currentPeer.isEmpty())
            saveDraft(d->currentPeer, false);
    }
    // The tab may have been closed from a nested event loop meanwhile.
    tab = findConversation(peer);
    if (!tab)
        return;
    // Tabs are loaded when first shown, so restoring many conversations at the start renders none
    // that stay in the background.
    if (!tab->loaded)
        loadConversation(tab);
    d->composerStack->setCurrentWidget(tab->composer);
    // Tab walks the conversation shown in reading order: tabs, messages, formatting bar,
    // composer, send. Each conversation's widgets were appended to the window's focus chain
    // when made; the one shown is put back in its place.
    QWidget::setTabOrder(d->tabBar, tab->view);
    QWidget::setTabOrder(tab->view, d->ui.buttonFont);
    QWidget::setTabOrder(d->ui.buttonFile, tab->composer);
    QWidget::setTabOrder(tab->composer, d->ui.buttonSend);
    if (d->currentPeer != peer) {
        d->currentPeer = peer;
        d->session->scheduleSave();
    }
    updateReading();
    refreshTitle();
    // A conversation brought to front is one to type in.
    if (focus)
        focusComposer();
}

ConversationTab* MainWindow::createConversationTab(const QString& peer)
{
    auto conversation = std::make_unique<ConversationTab>(peer);
    ConversationTab* tab = conversation.get();
    tab->composer->installEventFilter(this);
    connect(tab, &ConversationTab::edited, this, &MainWindow::onComposerEdited);
    if (auto* composer = qobject_cast<ComposerEdit*>(tab->composer))
        connect(composer, &ComposerEdit::attachmentInput, this,
            [this, peer](const ComposerInput& input) { onComposerInput(peer, input); });
    connect(tab, &ConversationTab::linkClicked, this,
        [this, tab](const QUrl& url) { openLink(tab->peer, url); });
    // Stored before addTab: the first tab added to an empty tab widget becomes current at once,
    // and currentChanged leads into openConversation. Were the tab not yet in the list, that call
    // would not find it and would make a second one. The composer is in its stack by then for the
    // same reason, as openConversation selects it there.
    d->conversations.push_back(std::move(conversation));

    d->composerStack->addWidget(tab->composer);
    const int index =
        d->ui.tabSession->addTab(tab->view, QIcon(peerIconPath(peer)), tabLabel(peer));
    d->ui.tabSession->setTabToolTip(index, peer);
    // Room for the close button on every tab, so that no tab moves when it shows on one.
    tab->tabSpacer = new QWidget;
    tab->tabSpacer->setFixedSize(d->tabCloseButton->size());
    tab->tabSpacer->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The spacer is as large as the close button and lets mouse events through to the tab.
    // takeOffTabCloseButton puts it back when the button moves on.
    d->tabBar->setTabButton(index, QTabBar::RightSide, tab->tabSpacer);
    d->ui.frameMsg->show();
    tab->view->setProperty("Initialized", true);
    return tab;
}

// Makes tabs for the sessions whose open flag saveDraft left set. Peers that already have a tab
// are skipped, so a repeated call adds no second one. Messages and drafts wait for
// openConversation.
void MainWindow::restoreConversations()
{
    takeOffTabCloseButton();
    UserSession& sessions = d->session->sessions();
    const QStringList IDs = sessions.sessionIDs();
    for (const QString& ID : IDs) {
        if (sessions.getSession(ID).open && !findConversation(ID))
            createConversationTab(ID);
    }
}

// The own conversation shows the account's state, or state 0 while there is no account. Other
// peers take the friend model's icon, and those without one there get the offline icon.
QString MainWindow::peerIconPath(const QString& peer) const
{
    if (peer == d->ownID)
        return stateIconPath(d->services.account ? int(d->services.account->state()) : 0, true);
    const QString path = d->friendModel->iconPath(peer);
    if (!path.isEmpty())
        return path;
    return stateIconPath(Account::Offline, false);
}

void MainWindow::loadConversation(ConversationTab* tab)
{
    UserSessionEntry& entry = d->session->sessions().getSession(tab->peer);
    // getSession returns a reference in any case; a different ID in it means that there is no
    // session for this peer.
    if (entry.ID != tab->peer)
        return;
    tab->load(entry, renderOptions(tab->peer));
    applyComposerFormat();
}

// Copies the composer's text into the session entry and records whether the tab is open, which
// restoreConversations reads at the next start. An empty peerID stands for the page now shown.
// With closing set it must run while the tab still exists, so closeConversation calls it first.
void MainWindow::saveDraft(const QString& peerID, bool closing)
{
    QString peer = peerID;
    if (peer.isEmpty()) {
        QWidget* page = d->ui.tabSession->currentWidget();
        if (!page)
            return;
        peer = page->property("ID").toString();
    }
    ConversationTab* tab = findConversation(peer);
    UserSessionEntry& entry = d->session->sessions().getSession(peer);
    if (!tab || entry.ID != peer)
        return;
    // A tab that was never shown has an empty composer: its stored draft stays.
    if (tab->loaded)
        entry.draft = tab->draft();
    tab->draftEdited = false;
    entry.open = !closing;
    d->session->scheduleSave();
}

// An edit restarts the running timer until MaxDelayMs has passed since the first edit of the
// burst. If that first edit comes at 0, one at MaxDelayMs - 1 still restarts the timer and one at
// MaxDelayMs does not, so the timer runs out even while typing goes on. The clock starts anew only
// when the timer is idle.
void MainWindow::onComposerEdited()
{
    if (d->exit->state() != ExitSequence::State::Running)
        return;
    // Each keystroke puts the save off, but not for ever.
    if (!d->draftTimer.isActive())
        d->draftPendingSince.start();
    if (d->draftPendingSince.elapsed() < DraftSave::MaxDelayMs)
        d->draftTimer.start();
}

void MainWindow::onDraftTimerTimeout()
{
    // A kill loses at most the last pause's worth of typing: the drafts are written now, the
    // same atomic way as the history.
    bool changed = false;
    for (const auto& conversation : d->conversations) {
        if (!conversation->draftEdited || !conversation->loaded)
            continue;
        // The flag is cleared before the comparison, so text typed and deleted again is not looked
        // at on the next timeout either.
        conversation->draftEdited = false;
        UserSessionEntry& entry = d->session->sessions().getSession(conversation->peer);
        if (entry.ID != conversation->peer)
            continue;
        const QByteArray draft = conversation->draft();
        // An equal draft causes no write: saveNow runs once after the loop, and only if some entry
        // changed.
        if (draft == entry.draft)
            continue;
        entry.draft = draft;
        changed = true;
    }
    if (changed)
        d->session->saveNow();
}

// One close button serves all tabs and moves to the one under the mouse. This gives its tab the
// spacer back, so the tab keeps its width, and returns the button to the window. Resetting
// hoveredTab lets the next hover over the same tab show the button again.
void MainWindow::takeOffTabCloseButton()
{
    for (int i = 0; i < d->tabBar->count(); ++i) {
        if (d->tabBar->tabButton(i, QTabBar::RightSide) != d->tabCloseButton)
            continue;
        const ConversationTab* tab =
            findConversation(d->ui.tabSession->widget(i)->property("ID").toString());
        d->tabBar->setTabButton(
            i, QTabBar::RightSide, tab && tab->tabSpacer ? tab->tabSpacer.data() : nullptr);
    }
    // setTabButton had made the button a child of the tab bar. As a child of the window it
    // outlives any tab.
    if (d->tabCloseButton->parent() != this)
        d->tabCloseButton->setParent(this);
    d->tabCloseButton->hide();
    d->hoveredTab = -1;
}

// The order matters. The draft is read while the tab exists, and currentPeer is cleared before the
// tab goes, so that openConversation, run for the neighbour that comes to front, has no draft of
// the closed conversation to save.
void MainWindow::closeConversation(const QString& peer)
{
    saveDraft(peer, true);
    if (peer == d->currentPeer)
        d->currentPeer.clear();
    // QTabBar deletes a tab's button widgets together with the tab. The shared close button must
    // be off it before removeTab; only the spacer goes with the tab.
    takeOffTabCloseButton();

    auto it = std::find_if(d->conversations.begin(), d->conversations.end(),
        [&peer](const std::unique_ptr<ConversationTab>& tab) { return tab->peer == peer; });
    if (it == d->conversations.end())
        return;
    std::unique_ptr<ConversationTab> tab = std::move(*it);
    // Out of the list before removeTab, which may select a neighbour and so run openConversation:
    // lookups made there no longer meet the tab being closed. The local pointer keeps the tab
    // alive until the view and composer are out of their containers.
    d->conversations.erase(it);
    // Signals sent by the tab while it is taken apart no longer reach the window.
    disconnect(tab.get(), nullptr, this, nullptr);
    d->composerStack->removeWidget(tab->composer);
    tab->composer->removeEventFilter(this);
    const int index = d->ui.tabSession->indexOf(tab->view);
    if (index >= 0)
        d->ui.tabSession->removeTab(index);
    tab.reset();

    if (d->conversations.empty())
        d->ui.frameMsg->hide();
    updateReading();
    refreshTitle();
}

void MainWindow::closeCurrentConversation()
{
    // A copy: closing clears the current peer, which the argument must not refer to.
    const QString peer = d->currentPeer;
    if (peer.isEmpty())
        return;
    closeConversation(peer);
    focusComposer();
}

void MainWindow::showNextConversation()
{
    stepConversation(1);
}

void MainWindow::showPreviousConversation()
{
    stepConversation(-1);
}

void MainWindow::stepConversation(int step)
{
    const int count = d->ui.tabSession->count();
    if (count < 2)
        return;
    const int current = qMax(d->ui.tabSession->currentIndex(), 0);
    // Adding count keeps the sum from going negative, so stepping wraps at both ends. With 3 tabs,
    // one back from tab 0 is (0 - 1 + 3) % 3 = 2, and one on from tab 2 is (2 + 1 + 3) % 3 = 0.
    d->ui.tabSession->setCurrentIndex((current + step + count) % count);
    // The switch goes through on_tabSession_currentChanged, which opens without focus, so the
    // composer is given it here.
    focusComposer();
}

void MainWindow::focusComposer()
{
    // Typing goes on in the conversation now shown, as after a click into it.
    if (ConversationTab* tab = findConversation(d->currentPeer))
        tab->composer->setFocus(Qt::ShortcutFocusReason);
}

void MainWindow::on_tabSession_currentChanged(int index)
{
    // The index is -1 once the last tab is gone.
    if (index < 0)
        return;
    openConversation(d->ui.tabSession->widget(index)->property("ID").toString(), false);
}

void MainWindow::on_tabSession_tabBarClicked(int index)
{
    Q_UNUSED(index)
    onMouseHoverEnter(d->tabBar, nullptr);
}

void MainWindow::onMouseHoverEnter(QObject* watched, QHoverEvent* event)
{
    if (watched != d->tabBar)
        return;
    // A click comes without a hover event; the cursor's position on the bar is used then.
    const QPoint pos = event ? event->pos() : d->tabBar->mapFromGlobal(QCursor::pos());
    const int index = d->tabBar->tabAt(pos);
    // Staying on the same tab changes nothing, which spares the bar a new layout for each mouse
    // move.
    if (index < 0 || index == d->hoveredTab)
        return;
    takeOffTabCloseButton();
    d->tabBar->setTabButton(index, QTabBar::RightSide, d->tabCloseButton);
    d->tabCloseButton->show();
    d->hoveredTab = index;
}

void MainWindow::onMouseHoverLeave(QObject* watched, QHoverEvent* event)
{
    Q_UNUSED(event)
    if (watched == d->tabBar)
        takeOffTabCloseButton();
}

// The tab to close is the one that holds the button, found by looking through the bar. Its ID is
// copied out first, as closeConversation destroys the page.
void MainWindow::onSessionTabClose(bool checked)
{
    Q_UNUSED(checked)
    QString peer;
    for (int i = 0; i < d->tabBar->count(); ++i) {
        if (d->tabBar->tabButton(i, QTabBar::RightSide) == d->tabCloseButton)
            peer = d->ui.tabSession->widget(i)->property("ID").toString();
    }
    if (peer.isEmpty())
        return;
    closeConversation(peer);
}

void MainWindow::highlightTab(const QString& peer, bool on)
{
    const int index = findTab(peer);
    if (index < 0)
        return;
    if (on) {
        d->tabBar->setTabTextColor(index, PaletteColors::attention(d->tabBar->palette()));
        setWindowTitle(unreadPrefix() + tr("Message from %1").arg(displayName(peer))
            + QStringLiteral(" - Parlox"));
        // A duration of 0 keeps the alert up until the window becomes active.
        QApplication::alert(this, 0);
    } else {
        // An invalid colour gives the tab its default text colour back, and refreshTitle replaces
        // the "Message from" title.
        d->tabBar->setTabTextColor(index, QColor());
        refreshTitle();
    }
}

QString MainWindow::displayName(const QString& peer) const
{
    return peerDisplayName(peer, d->session->friends().value(peer).remarks);
}

QString MainWindow::tabLabel(const QString& peer) const
{
    const int unread = d->session->unread().count(peer);
    const QString name = displayName(peer);
    // Three unread messages give "name (3)"; with none the name stands alone.
    return unread > 0 ? tr("%1 (%2)").arg(name).arg(unread) : name;
}

void MainWindow::refreshTabLabel(const QString& peer)
{
    const int index = findTab(peer);
    if (index < 0)
        return;
    // The tab gets the name before the comparison below, so the view learns of it even when the
    // label stays the same.
    if (ConversationTab* tab = findConversation(peer))
        tab->setPeerName(displayName(peer));
    const QString text = tabLabel(peer);
    // Each change lays out the tabs again: only a real one is made.
    if (d->ui.tabSession->tabText(index) == text)
        return;
    d->ui.tabSession->setTabText(index, text);
    if (peer == d->currentPeer)
        refreshTitle();
}

QString MainWindow::unreadPrefix() const
{
    const int total = d->session->unread().total();
    return total > 0 ? QStringLiteral("(%1) ").arg(total) : QString();
}

// Must be called after every change of currentPeer, as opening and closing do. An empty peer tells
// the counter that no conversation is being read, even though one is current in a window that is
// hidden, minimized or behind others.
void MainWindow::updateReading()
{
    // Read means seen: the tab is current and the window is in front of the user.
    const bool seen = isVisible() && isActiveWindow() && !isMinimized();
    d->session->unread().setReading(seen ? d->currentPeer : QString());
}

void MainWindow::onUnreadChanged(const QString& peer, int count)
{
    d->friendModel->setUnread(peer, count);
    d->tray->setUnread(d->session->unread().total());
    refreshTabLabel(peer);
    // refreshTabLabel renews the title only for the current peer, but the total in the title
    // changes with any peer's count.
    refreshTitle();
}

// A peer without a tab is skipped, as there is nothing to draw on; its messages are rendered from
// the session entry when a tab is loaded.
void MainWindow::appendRecords(const QString& peer, const QList<MessageRecord>& records)
{
    if (ConversationTab* tab = findConversation(peer))
        tab->appendRecords(records);
}

void MainWindow::refreshRecord(const QString& peer, const MessageRecord& record)
{
    if (ConversationTab* tab = findConversation(peer))
        tab->refreshRecord(record);
}

// The pager decides what a link may do, and this carries it out, asking the user where needed. The
// linkClicked connection passes the tab's own string as peer, so neither tab nor peer may be used
// after a box has been shown; the decision is a copy and may be.
void MainWindow::openLink(const QString& peer, const QUrl& url)
{
    ConversationTab* tab = findConversation(peer);
    if (!tab)
        return;
    // Everything needed is copied before any box: the tab may close meanwhile.
    const LinkDecision decision = tab->pager.decideLink(url);
    switch (decision.action) {
    case LinkAction::Refuse:
        break;
    // Cancel is the default button, so a stray Enter opens nothing.
    case LinkAction::ConfirmAndOpen:
        if (showBox(QMessageBox::Question, tr("Open link"),
                tr("Open this address in your browser or mail program?\n\n%1")
                    .arg(decision.displayText),
                QMessageBox::Open | QMessageBox::Cancel, QMessageBox::Cancel)
            == QMessageBox::Open)
            QDesktopServices::openUrl(decision.url);
        break;
    case LinkAction::OpenFile: {
        const FileOpening opening = LinkPolicy::openFile(decision, LinkPolicy::desktopOpener());
        // The box comes up only when opening failed. Direction controls are taken out of the file
        // name and the rest is isolated, so that the name cannot reorder the words of the question
        // around it.
        if (!opening.opened
            && showBox(QMessageBox::Information, tr("File not opened"),
                   tr("No program is set up to open \"%1\".\n\nShow the folder that holds it?")
                       .arg(BidiText::isolated(
                           BidiText::withoutControls(QFileInfo(decision.localPath).fileName()))),
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
                == QMessageBox::Yes)
            QDesktopServices::openUrl(opening.folder);
        break;
    }
    case LinkAction::ShowInFolder:
        if (showBox(QMessageBox::Information, tr("File not opened"),
                tr("Parlox opens only pictures, documents, sound and video sent to you, and "
                   "only when the file's name and contents agree:\n%1\n\nShow the folder "
                   "that holds it?")
                    .arg(BidiText::isolated(BidiText::withoutControls(decision.localPath))),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes)
            QDesktopServices::openUrl(decision.url);
        break;
    // No box comes before this, so peer still refers to a living tab.
    case LinkAction::Resend:
        resendRecord(peer, decision.recordID);
        break;
    }
}
