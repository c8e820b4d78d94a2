// Conversation tabs: opening, restoring, switching, highlighting and closing them, the
// paged message view, drafts and the links inside the view.
#include "ui/chatlogic/emojiimages.h"
#include "ui/chatlogic/linkpolicy.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/notification/desktopnotifier.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFileInfo>
#include <QHoverEvent>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTabBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>

namespace {

// Images are the only resources a view loads, and only those the message renderer put
// there: local files that the renderer trusted, regular and of bounded size. Anything else
// (a device, a remote address) is never read.
class MessageView : public QTextBrowser {
public:
    explicit MessageView(const ConversationTab* tab)
        : tab(tab)
    {
    }

    QVariant loadResource(int type, const QUrl& name) override
    {
        if (!tab || type != QTextDocument::ImageResource)
            return QVariant();
        if (name.scheme() == EmojiImageSet::scheme())
            return emojiImage(name);
        if (!name.isLocalFile())
            return QVariant();
        const LinkDecision decision = tab->pager.decideLink(name);
        if (decision.action != LinkAction::OpenFile && decision.action != LinkAction::ShowInFolder)
            return QVariant();
        const QFileInfo info(decision.localPath);
        if (!info.isFile() || info.size() > tab->pager.options().sanitizer.maxImageBytes)
            return QVariant();
        return QTextBrowser::loadResource(type, QUrl::fromLocalFile(decision.localPath));
    }

    // The tab record goes before the widget (which is deleted later).
    void detach() { tab = nullptr; }

protected:
    // Emoji images are copied (and dragged) as the characters they stand for, so a copy
    // reads as what was written and no image reference of ours leaves the view.
    QMimeData* createMimeDataFromSelection() const override
    {
        QTextDocument copy;
        QTextCursor(&copy).insertFragment(textCursor().selection());
        struct Emoji {
            int position;
            int length;
            QString text;
            QTextCharFormat format;
        };
        QVector<Emoji> emoji;
        for (QTextBlock block = copy.begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                const QTextCharFormat format = fragment.charFormat();
                if (!format.isImageFormat())
                    continue;
                const QUrl url(format.toImageFormat().name());
                if (url.scheme() != EmojiImageSet::scheme())
                    continue;
                const QString text =
                    format.toolTip().isEmpty() ? EmojiImageSet::textFromUrl(url) : format.toolTip();
                QTextCharFormat plain = format;
                for (int property : { QTextFormat::ObjectType, QTextFormat::ImageName,
                         QTextFormat::ImageWidth, QTextFormat::ImageHeight,
                         QTextFormat::ImageAltText, QTextFormat::TextToolTip })
                    plain.clearProperty(property);
                emoji.append({ fragment.position(), fragment.length(), text, plain });
            }
        }
        // From the end, so the positions still to replace stay valid.
        for (int i = emoji.size() - 1; i >= 0; --i) {
            QTextCursor cursor(&copy);
            cursor.setPosition(emoji.at(i).position);
            cursor.setPosition(emoji.at(i).position + emoji.at(i).length, QTextCursor::KeepAnchor);
            cursor.insertText(emoji.at(i).text.repeated(emoji.at(i).length), emoji.at(i).format);
        }
        auto* data = new QMimeData;
        data->setText(copy.toPlainText());
        data->setHtml(copy.toHtml());
        return data;
    }

private:
    // An image of the emoji set, scaled once to the size the renderer gave it (smoothly: the
    // document would otherwise shrink the 72-pixel image without filtering).
    QVariant emojiImage(const QUrl& name)
    {
        const RenderOptions& options = tab->pager.options();
        if (!options.emojiImages)
            return QVariant();
        const QString path = options.emojiImages->imagePath(name);
        constexpr qint64 MaxEmojiImageBytes = 1 << 20;
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isFile() || info.size() > MaxEmojiImageBytes)
            return QVariant();
        QImage image(path);
        if (image.isNull())
            return QVariant();
        const qreal ratio = devicePixelRatioF();
        const int side = qRound(options.emojiSize * ratio);
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        image.setDevicePixelRatio(ratio);
        return image;
    }

    const ConversationTab* tab;
};

constexpr char NewMessageColor[] = "#FFA07A";

} // namespace

int MainWindow::findTab(const QString& peer) const
{
    for (int i = 0; i < d->ui.tabSession->count(); ++i)
        if (d->ui.tabSession->widget(i)->property("ID").toString() == peer)
            return i;
    return -1;
}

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
    const int width = tab && tab->view->viewport()->width() > 100 ? tab->view->viewport()->width()
                                                                  : d->ui.tabSession->width();
    options.sanitizer.viewWidth = width;
    options.emojiImages = emojiImages();
    // As tall as a line of the view's text (the messages' 15-pixel font).
    QFont font = tab ? tab->view->font() : this->font();
    font.setPixelSize(MessageRenderer::TextPixelSize);
    options.emojiSize = QFontMetrics(font).height();
    return options;
}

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

    if (focus)
        d->ui.tabSession->setCurrentIndex(findTab(peer));

    if (peer != d->currentPeer) {
        highlightTab(peer, false);
        if (!d->currentPeer.isEmpty())
            saveDraft(d->currentPeer, false);
    }
    // The tab may have been closed from a nested event loop meanwhile.
    tab = findConversation(peer);
    if (!tab)
        return;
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
    refreshTitle();
    // A conversation brought to front is one to type in.
    if (focus)
        focusComposer();
}

ConversationTab* MainWindow::createConversationTab(const QString& peer)
{
    auto conversation = std::make_unique<ConversationTab>();
    ConversationTab* tab = conversation.get();
    tab->peer = peer;
    tab->view = new MessageView(tab);
    tab->view->setProperty("ID", peer);
    tab->view->setProperty("Initialized", false);
    tab->view->setProperty("Loaded", false);
    tab->view->setOpenLinks(false);
    tab->view->setOpenExternalLinks(false);
    tab->view->setObjectName(QStringLiteral("viewConversation"));
    tab->view->setAccessibleName(tr("Messages"));
    tab->composer = new QTextEdit;
    tab->composer->setProperty("ID", peer);
    tab->composer->setObjectName(QStringLiteral("textComposer"));
    // Pasted rich text arrives as its plain text: only our own markup is ever sent.
    tab->composer->setAcceptRichText(false);
    tab->composer->setAccessibleName(tr("Message"));
    // Tab leaves the composer, so the keyboard reaches every control; messages rarely need
    // a tab character.
    tab->composer->setTabChangesFocus(true);
    tab->composer->installEventFilter(this);
    connect(tab->composer, &QTextEdit::textChanged, this, &MainWindow::onComposerEdited);
    d->conversations.push_back(std::move(conversation));

    connect(tab->view, &QTextBrowser::anchorClicked, this, &MainWindow::onBrowserLinkClicked);
    connect(tab->view->verticalScrollBar(), &QScrollBar::valueChanged, this,
        &MainWindow::onViewScrolled);

    const QString remarks = d->session->friends().value(peer).remarks;
    const QString text = remarks.isEmpty() ? peer : remarks;
    d->composerStack->addWidget(tab->composer);
    d->ui.tabSession->addTab(tab->view, QIcon(peerIconPath(peer)), text);
    d->ui.frameMsg->show();
    tab->view->setProperty("Initialized", true);
    return tab;
}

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
    if (entry.ID != tab->peer)
        return;
    entry.open = true;
    tab->pager.setOptions(renderOptions(tab->peer));
    tab->pager.setRecords(entry.messages.allRecords());
    tab->pager.showLatest(tab->view->document());
    // The draft is the composer's own HTML, but the file is outside input: only its text is
    // taken back.
    const int end = entry.draft.indexOf('\0');
    const QByteArray draft = end >= 0 ? entry.draft.left(end) : entry.draft;
    {
        // What is read back is already stored.
        const QSignalBlocker blocker(tab->composer);
        tab->composer->setPlainText(
            QTextDocumentFragment::fromHtml(QString::fromUtf8(draft)).toPlainText());
    }
    tab->loaded = true;
    tab->view->setProperty("Loaded", true);
    applyComposerFormat();

    // Scrolled once the layout has sized the view.
    const QPointer<QTextBrowser> view = tab->view;
    const QPointer<QTextEdit> composer = tab->composer;
    QTimer::singleShot(0, this, [view, composer] {
        if (view)
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        if (composer) {
            composer->moveCursor(QTextCursor::End);
            composer->verticalScrollBar()->setValue(composer->verticalScrollBar()->maximum());
        }
    });
}

void MainWindow::onViewScrolled(int value)
{
    auto* bar = qobject_cast<QScrollBar*>(sender());
    if (!bar || value != bar->minimum())
        return;
    for (const auto& conversation : d->conversations) {
        if (conversation->view->verticalScrollBar() != bar)
            continue;
        if (!conversation->loaded || !conversation->pager.hasEarlier())
            return;
        const int before = bar->maximum();
        conversation->pager.showEarlier(conversation->view->document());
        // Keep the records the user was looking at in place.
        bar->setValue(bar->maximum() - before);
        return;
    }
}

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
        entry.draft = tab->composer->toHtml().toUtf8();
    tab->draftEdited = false;
    entry.open = !closing;
    d->session->scheduleSave();
}

void MainWindow::onComposerEdited()
{
    if (d->exit->state() != ExitSequence::State::Running)
        return;
    for (const auto& conversation : d->conversations) {
        if (conversation->composer == sender())
            conversation->draftEdited = true;
    }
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
        conversation->draftEdited = false;
        UserSessionEntry& entry = d->session->sessions().getSession(conversation->peer);
        if (entry.ID != conversation->peer)
            continue;
        const QByteArray draft = conversation->composer->toHtml().toUtf8();
        if (draft == entry.draft)
            continue;
        entry.draft = draft;
        changed = true;
    }
    if (changed)
        d->session->saveNow();
}

void MainWindow::takeOffTabCloseButton()
{
    for (int i = 0; i < d->tabBar->count(); ++i) {
        if (d->tabBar->tabButton(i, QTabBar::RightSide) == d->tabCloseButton)
            d->tabBar->setTabButton(i, QTabBar::RightSide, nullptr);
    }
    if (d->tabCloseButton->parent() != this)
        d->tabCloseButton->setParent(this);
    d->tabCloseButton->hide();
    d->hoveredTab = -1;
}

void MainWindow::closeConversation(const QString& peer)
{
    saveDraft(peer, true);
    if (peer == d->currentPeer)
        d->currentPeer.clear();
    takeOffTabCloseButton();

    auto it = std::find_if(d->conversations.begin(), d->conversations.end(),
        [&peer](const std::unique_ptr<ConversationTab>& tab) { return tab->peer == peer; });
    if (it == d->conversations.end())
        return;
    std::unique_ptr<ConversationTab> tab = std::move(*it);
    d->conversations.erase(it);
    disconnect(tab->view, nullptr, this, nullptr);
    disconnect(tab->view->verticalScrollBar(), nullptr, this, nullptr);
    d->composerStack->removeWidget(tab->composer);
    tab->composer->removeEventFilter(this);
    tab->composer->deleteLater();
    const int index = d->ui.tabSession->indexOf(tab->view);
    if (index >= 0)
        d->ui.tabSession->removeTab(index);
    // The view refers to the tab record; both go now, the widget after its events.
    static_cast<MessageView*>(tab->view)->detach();
    tab->view->hide();
    tab->view->deleteLater();

    if (d->conversations.empty())
        d->ui.frameMsg->hide();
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
    d->ui.tabSession->setCurrentIndex((current + step + count) % count);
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
    const QPoint pos = event ? event->pos() : d->tabBar->mapFromGlobal(QCursor::pos());
    const int index = d->tabBar->tabAt(pos);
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
        d->tabBar->setTabTextColor(index, QColor(QLatin1String(NewMessageColor)));
        setWindowTitle(tr("Message from %1").arg(peer) + QStringLiteral(" - Parlox"));
        QApplication::alert(this, 0);
    } else {
        d->tabBar->setTabTextColor(index, QColor());
        refreshTitle();
    }
}

void MainWindow::appendRecords(const QString& peer, const QList<MessageRecord>& records)
{
    ConversationTab* tab = findConversation(peer);
    if (!tab || !tab->loaded || records.isEmpty())
        return;
    QScrollBar* bar = tab->view->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum() - 4;
    tab->pager.append(tab->view->document(), records);
    if (atBottom)
        bar->setValue(bar->maximum());
}

void MainWindow::refreshRecord(const QString& peer, const MessageRecord& record)
{
    ConversationTab* tab = findConversation(peer);
    if (tab && tab->loaded)
        tab->pager.update(tab->view->document(), record);
}

void MainWindow::onBrowserLinkClicked(const QUrl& url)
{
    QString peer;
    for (const auto& conversation : d->conversations)
        if (conversation->view == sender())
            peer = conversation->peer;
    ConversationTab* tab = findConversation(peer);
    if (!tab)
        return;
    // Everything needed is copied before any box: the tab may close meanwhile.
    const LinkDecision decision = tab->pager.decideLink(url);
    switch (decision.action) {
    case LinkAction::Refuse:
        break;
    case LinkAction::ConfirmAndOpen:
        if (showBox(QMessageBox::Question, tr("Open link"),
                tr("Open this address in your browser or mail program?\n\n%1")
                    .arg(decision.displayText),
                QMessageBox::Open | QMessageBox::Cancel, QMessageBox::Cancel)
            == QMessageBox::Open)
            QDesktopServices::openUrl(decision.url);
        break;
    case LinkAction::OpenFile:
        QDesktopServices::openUrl(decision.url);
        break;
    case LinkAction::ShowInFolder:
        if (showBox(QMessageBox::Information, tr("File not opened"),
                tr("Parlox does not open programs, scripts or archives that were sent to "
                   "you:\n%1\n\nShow the folder that holds it?")
                    .arg(decision.localPath),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes)
            QDesktopServices::openUrl(decision.url);
        break;
    case LinkAction::Resend:
        resendRecord(peer, decision.recordID);
        break;
    }
}
