#include "ui/mainwindow/conversationtab.h"

#include "storage/usersession.h"
#include "ui/chatlogic/conversationfinder.h"
#include "ui/chatlogic/emojiimages.h"
#include "ui/chatlogic/linkpolicy.h"
#include "ui/chatlogic/viewimages.h"
#include "ui/common/palettecolors.h"
#include "ui/imageviewer/imageviewer.h"
#include "ui/mainwindow/composeredit.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>

namespace {

QString trWindow(const char* text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// Images are the only resources a view loads, and only those the message renderer put
// there: local files that the renderer trusted, regular and of bounded size. Anything else
// (a device, a remote address) is never read.
class MessageView : public QTextBrowser {
public:
    explicit MessageView(ConversationTab* tab)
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
        // Decoded at the size it is drawn, never at the size the file claims.
        const QImage image =
            ViewImages::decodeShown(decision.localPath, tab->pager.options().sanitizer);
        return image.isNull() ? QVariant() : QVariant(image);
    }

    // The tab record goes before the widget (which is deleted later).
    void detach() { tab = nullptr; }

protected:
    // The message colours follow the palette (a dark desktop, a switch at run time).
    void changeEvent(QEvent* event) override
    {
        QTextBrowser::changeEvent(event);
        if (tab && event->type() == QEvent::PaletteChange)
            tab->restyle();
    }

    // Ctrl+Home and Ctrl+End go to the start and the end of the conversation, not only of
    // what the view holds now.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (tab && event->modifiers() == Qt::ControlModifier
            && (event->key() == Qt::Key_Home || event->key() == Qt::Key_End)) {
            tab->jump(event->key() == Qt::Key_Home);
            event->accept();
            return;
        }
        QTextBrowser::keyPressEvent(event);
    }

    // On an image: view it at full size, open it with the desktop's program, save a copy;
    // then the view's own entries.
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        const QPoint offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
        QMenu* menu = createStandardContextMenu(event->pos() + offset);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QString image = tab ? tab->imageAt(event->pos()) : QString();
        if (!image.isEmpty()) {
            QAction* first = menu->actions().value(0);
            const QPointer<ConversationTab> owner = tab;
            auto* view = new QAction(trWindow("View full size"), menu);
            connect(view, &QAction::triggered, this, [owner, image] {
                if (owner)
                    owner->viewImage(image);
            });
            auto* open = new QAction(trWindow("Open image"), menu);
            connect(open, &QAction::triggered, this, [owner, image] {
                if (owner)
                    emit owner->linkClicked(QUrl::fromLocalFile(image));
            });
            auto* save = new QAction(trWindow("Save image as\u2026"), menu);
            connect(save, &QAction::triggered, this, [owner, image] {
                if (owner)
                    owner->saveImage(image);
            });
            menu->insertActions(first, { view, open, save });
            menu->insertSeparator(first);
        }
        menu->popup(event->globalPos());
    }

    // A double click on an image drawn smaller than it is shows it at full size.
    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        if (tab && event->button() == Qt::LeftButton) {
            int shownWidth = 0;
            const QString image = tab->imageAt(event->pos(), &shownWidth);
            if (!image.isEmpty() && QImageReader(image).size().width() > shownWidth) {
                tab->viewImage(image);
                event->accept();
                return;
            }
        }
        QTextBrowser::mouseDoubleClickEvent(event);
    }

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

    ConversationTab* tab;
};

} // namespace

ConversationTab::ConversationTab(const QString& peer, QObject* parent)
    : QObject(parent)
    , peer(peer)
{
    // The texts keep the window's translation context: they were the window's.
    view = new MessageView(this);
    view->setProperty("ID", peer);
    view->setProperty("Initialized", false);
    view->setProperty("Loaded", false);
    view->setOpenLinks(false);
    view->setOpenExternalLinks(false);
    view->setObjectName(QStringLiteral("viewConversation"));
    view->setAccessibleName(QCoreApplication::translate("MainWindow", "Messages"));
    composer = new ComposerEdit;
    composer->setProperty("ID", peer);
    composer->setObjectName(QStringLiteral("textComposer"));
    // Pasted rich text arrives as its plain text: only our own markup is ever sent.
    composer->setAcceptRichText(false);
    composer->setAccessibleName(QCoreApplication::translate("MainWindow", "Message"));
    // Tab leaves the composer, so the keyboard reaches every control; messages rarely need
    // a tab character.
    composer->setTabChangesFocus(true);
    connect(composer, &QTextEdit::textChanged, this, [this] {
        draftEdited = true;
        emit edited();
    });
    connect(view, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // "Show more" is the view's own business; every other link goes to the window.
        if (const int folded = foldedRecordOf(url))
            unfold(folded);
        else
            emit linkClicked(url);
    });
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this,
        &ConversationTab::onViewScrolled);
}

ConversationTab::~ConversationTab()
{
    // The view refers to this record; both go now, the widgets after their events.
    static_cast<MessageView*>(view)->detach();
    view->hide();
    view->deleteLater();
    composer->deleteLater();
}

void ConversationTab::load(UserSessionEntry& entry, const RenderOptions& options)
{
    entry.open = true;
    RenderOptions styled = options;
    styled.colors = MessageColors::fromPalette(view->palette());
    pager.setOptions(styled);
    pager.setRecords(entry.messages.allRecords());
    pager.showLatest(view->document());
    // The draft is the composer's own HTML, but the file is outside input: only its text is
    // taken back.
    const int end = entry.draft.indexOf('\0');
    const QByteArray stored = end >= 0 ? entry.draft.left(end) : entry.draft;
    {
        // What is read back is already stored.
        const QSignalBlocker blocker(composer);
        composer->setPlainText(
            QTextDocumentFragment::fromHtml(QString::fromUtf8(stored)).toPlainText());
    }
    loaded = true;
    m_shownDay = QDate::currentDate();
    armDayChange();
    view->setProperty("Loaded", true);

    // Scrolled once the layout has sized the view.
    const QPointer<QTextBrowser> shownView = view;
    const QPointer<QTextEdit> shownComposer = composer;
    QTimer::singleShot(0, this, [shownView, shownComposer] {
        if (shownView)
            shownView->verticalScrollBar()->setValue(shownView->verticalScrollBar()->maximum());
        if (shownComposer) {
            shownComposer->moveCursor(QTextCursor::End);
            shownComposer->verticalScrollBar()->setValue(
                shownComposer->verticalScrollBar()->maximum());
        }
    });
}

QByteArray ConversationTab::draft() const
{
    return composer->toHtml().toUtf8();
}

void ConversationTab::appendRecords(const QList<MessageRecord>& records)
{
    if (!loaded || records.isEmpty())
        return;
    QScrollBar* bar = view->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum() - 4;
    pager.append(view->document(), records);
    // A message the user just sent is shown even when the view was far back in the history.
    if (pager.hasLater() && records.constLast().sender == pager.options().ownID)
        jump(false);
    else if (atBottom)
        bar->setValue(bar->maximum());
}

void ConversationTab::jump(bool start)
{
    if (!loaded)
        return;
    QScrollBar* bar = view->verticalScrollBar();
    if (start) {
        if (pager.hasEarlier())
            pager.showFirst(view->document());
        view->moveCursor(QTextCursor::Start);
        bar->setValue(bar->minimum());
    } else {
        if (pager.hasLater())
            pager.showLatest(view->document());
        view->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
    }
}

int ConversationTab::showRecord(int index, const QString& text)
{
    if (!loaded || index < 0 || index >= pager.recordCount())
        return 0;
    QTextDocument* document = view->document();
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

    // Every match the view shows marked, the one in the found record marked stronger.
    QList<QTextEdit::ExtraSelection> marks;
    const PaletteColors::Marks colors = PaletteColors::findMarks(view->palette());
    QTextCursor current;
    for (const QTextCursor& match : ConversationFinder::occurrences(document, text)) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = match;
        const bool inRecord =
            match.selectionStart() >= header.position() && match.selectionEnd() <= end;
        if (inRecord && current.isNull())
            current = match;
        mark.format.setBackground(inRecord && current == match ? colors.current : colors.match);
        mark.format.setForeground(colors.text);
        marks.append(mark);
    }
    view->setExtraSelections(marks);
    QTextCursor cursor = current.isNull() ? QTextCursor(header) : current;
    // Scrolled so the record stands near the middle, with its neighbours around it.
    QScrollBar* bar = view->verticalScrollBar();
    view->setTextCursor(QTextCursor(header));
    const int top = view->cursorRect().top() + bar->value();
    bar->setValue(qMax(0, top - view->viewport()->height() / 3));
    cursor.clearSelection();
    view->setTextCursor(cursor);
    return marks.size();
}

QString ConversationTab::imageAt(const QPoint& viewportPos, int* shownWidth) const
{
    QTextDocument* document = view->document();
    const QPointF point = viewportPos
        + QPointF(view->horizontalScrollBar()->value(), view->verticalScrollBar()->value());
    const int position = document->documentLayout()->hitTest(point, Qt::ExactHit);
    if (position < 0)
        return QString();
    // The point is on the image's left or right half: the image is after or before it.
    for (int at : { position, position - 1 }) {
        if (at < 0)
            continue;
        QTextCursor cursor(document);
        cursor.setPosition(at);
        cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
        const QTextCharFormat format = cursor.charFormat();
        if (!format.isImageFormat())
            continue;
        const QTextImageFormat image = format.toImageFormat();
        const QUrl url(image.name());
        if (url.scheme() == EmojiImageSet::scheme())
            return QString();
        // Only what the view itself would load: trusted local files.
        const LinkDecision decision = pager.decideLink(url);
        if (decision.action != LinkAction::OpenFile && decision.action != LinkAction::ShowInFolder)
            return QString();
        if (shownWidth)
            *shownWidth = qRound(image.width());
        return decision.localPath;
    }
    return QString();
}

void ConversationTab::viewImage(const QString& path)
{
    auto* viewer = new ImageViewer(view->window());
    if (viewer->open(path)) {
        viewer->show();
        viewer->raise();
        viewer->activateWindow();
        return;
    }
    delete viewer;
    QMessageBox::warning(view->window(), trWindow("Image not shown"),
        trWindow("This image cannot be shown here. You can still open or save it."));
}

void ConversationTab::saveImage(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const QString target = QFileDialog::getSaveFileName(
        view->window(), trWindow("Save image"), QDir::home().filePath(name));
    if (target.isEmpty()
        || QFileInfo(target).canonicalFilePath() == QFileInfo(path).canonicalFilePath())
        return;
    // The dialog asked before an existing file is replaced.
    QFile::remove(target);
    if (!QFile::copy(path, target))
        QMessageBox::warning(view->window(), trWindow("Image not saved"),
            trWindow("Parlox cannot write %1.").arg(QDir::toNativeSeparators(target)));
}

void ConversationTab::clearMarks()
{
    view->setExtraSelections({});
}

void ConversationTab::refreshRecord(const MessageRecord& record)
{
    if (loaded)
        pager.update(view->document(), record);
}

void ConversationTab::unfold(int recordID)
{
    if (!loaded)
        return;
    // The record grows downwards; what the user reads stays where it is.
    QScrollBar* bar = view->verticalScrollBar();
    const int value = bar->value();
    pager.expand(view->document(), recordID);
    bar->setValue(value);
}

void ConversationTab::restyle()
{
    const MessageColors colors = MessageColors::fromPalette(view->palette());
    if (colors.base == pager.options().colors.base && colors.text == pager.options().colors.text
        && colors.link == pager.options().colors.link)
        return;
    RenderOptions options = pager.options();
    options.colors = colors;
    pager.setOptions(options);
    rerender();
}

void ConversationTab::setPeerName(const QString& name)
{
    if (pager.options().peerName == name)
        return;
    RenderOptions options = pager.options();
    options.peerName = name;
    pager.setOptions(options);
    rerender();
}

void ConversationTab::rerender()
{
    if (!loaded)
        return;
    QScrollBar* bar = view->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum() - 4;
    const int value = bar->value();
    m_shownDay = QDate::currentDate();
    pager.refresh(view->document());
    bar->setValue(atBottom ? bar->maximum() : value);
}

void ConversationTab::armDayChange()
{
    if (!m_dayChange) {
        m_dayChange = new QTimer(this);
        m_dayChange->setSingleShot(true);
        m_dayChange->setTimerType(Qt::VeryCoarseTimer);
        connect(m_dayChange, &QTimer::timeout, this, [this] {
            if (QDate::currentDate() != m_shownDay)
                rerender();
            armDayChange();
        });
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime next(now.date().addDays(1), QTime(0, 0, 2));
    // A clock set back or forward is met within the hour.
    m_dayChange->start(int(qBound<qint64>(1000, now.msecsTo(next), 3600 * 1000)));
}

void ConversationTab::onViewScrolled(int value)
{
    QScrollBar* bar = view->verticalScrollBar();
    if (!loaded || (value != bar->minimum() && value != bar->maximum()))
        return;
    if (value == bar->minimum() && pager.hasEarlier()) {
        const int before = bar->maximum();
        pager.showEarlier(view->document());
        // Keep the records the user was looking at in place.
        bar->setValue(bar->maximum() - before);
    } else if (value == bar->maximum() && value > bar->minimum() && pager.hasLater()) {
        // Below the window (after a jump to the start or to a found message): the next page
        // goes under what is shown, which stays where it is.
        qreal removed = 0;
        pager.showLater(view->document(), &removed);
        if (removed > 0)
            bar->setValue(bar->value() - qRound(removed));
    }
}
