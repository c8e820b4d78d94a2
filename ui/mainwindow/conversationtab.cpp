#include "ui/mainwindow/conversationtab.h"

#include "storage/usersession.h"
#include "ui/chatlogic/conversationfinder.h"
#include "ui/chatlogic/emojiimages.h"
#include "ui/chatlogic/linkpolicy.h"
#include "ui/chatlogic/viewimages.h"
#include "ui/common/palettecolors.h"
#include "ui/mainwindow/composeredit.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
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
    connect(view, &QTextBrowser::anchorClicked, this, &ConversationTab::linkClicked);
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
    pager.setOptions(options);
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

void ConversationTab::clearMarks()
{
    view->setExtraSelections({});
}

void ConversationTab::refreshRecord(const MessageRecord& record)
{
    if (loaded)
        pager.update(view->document(), record);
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
