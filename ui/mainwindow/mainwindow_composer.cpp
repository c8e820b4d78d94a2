// The composer: format settings and their menus, emoticons, send keys, and sending text,
// images and files with a visible send state.
#include "config/appconfig.h"
#include "ui/chatlogic/messagemarkup.h"
#include "ui/chatlogic/sendkeys.h"
#include "ui/common/palettecolors.h"
#include "ui/emoticon/emoticonchooser.h"
#include "ui/mainwindow/mainwindow.h"
#include "ui/mainwindow/mainwindow_p.h"
#include "ui/spellcheck/composerspelling.h"

#include <QActionGroup>
#include <QColorDialog>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QTextEdit>

// Each format handler here writes one value for the own account to the config and then calls
// applyComposerFormat, which reads all the settings back and restyles the composer of every open
// conversation. Sending starts from the composer text, a chosen file, or pasted files and pixels.
// Each is turned into message bytes and goes through sendContent, whose result tells the caller
// whether to clear the composer or keep a stored image. The peer is held as an ID across the boxes
// and dialogs on the way, and the conversation is looked up again when it is needed.
void MainWindow::applyComposerFormat()
{
    const MessageFormat format = MessageFormat::fromSettings(d->services.config, d->ownID);
    const QStringList style = format.style.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QFont font;
    // The style is a comma-separated list of keywords in any order: "bold,underline" sets these
    // two and clears the other three, because the font starts out fresh on each call.
    font.setBold(style.contains(QLatin1String("bold")));
    font.setItalic(style.contains(QLatin1String("italic")));
    font.setUnderline(style.contains(QLatin1String("underline")));
    font.setStrikeOut(style.contains(QLatin1String("strikeout")));
    font.setOverline(style.contains(QLatin1String("overline")));
    if (!format.family.isEmpty())
        font.setFamily(format.family);
    bool ok = false;
    // The size is stored as text. "12" is applied, while "0", "120" or anything that is not a
    // number leaves the default point size of the fresh QFont.
    const int size = format.size.toInt(&ok);
    if (ok && size > 0 && size <= 96)
        font.setPointSize(size);
    Qt::Alignment align = Qt::AlignLeft;
    if (format.align == QLatin1String("center"))
        align = Qt::AlignHCenter;
    else if (format.align == QLatin1String("right"))
        align = Qt::AlignRight;
    // A name that Qt cannot parse gives an invalid colour, and the palette below then keeps its
    // default text colour.
    const QColor color(format.color);

    for (const auto& conversation : d->conversations) {
        QTextEdit* composer = conversation->composer;
        d->spelling->attach(composer); // once per composer
        composer->setFont(font);
        // Only the text colour is the composer's own, so the rest follows the desktop; the
        // chosen colour is lifted just enough to stay visible on the field.
        QPalette palette;
        if (color.isValid())
            palette.setColor(QPalette::Text,
                PaletteColors::readableOn(color, this->palette().color(QPalette::Base), 3.0));
        composer->setPalette(palette);
        // The option is read, changed and written back so that its other values, such as the wrap
        // mode, survive.
        QTextOption option = composer->document()->defaultTextOption();
        option.setAlignment(align);
        composer->document()->setDefaultTextOption(option);
        // The default option does not override an alignment that a paragraph already carries, so
        // the existing blocks are changed too. This is a cursor of its own: the user's caret and
        // selection stay where they are. Merging touches the alignment and no other block
        // property.
        QTextCursor cursor(composer->document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat block;
        block.setAlignment(align);
        cursor.mergeBlockFormat(block);
    }
}

void MainWindow::on_buttonFont_clicked()
{
    d->ui.frameFont->setVisible(!d->ui.frameFont->isVisible());
}

void MainWindow::on_comboFontFamily_currentTextChanged(const QString& arg1)
{
    // The signal also fires when code fills or sets the combo box. Until an account is known there
    // is no ID to store the value under, so such changes are dropped.
    if (!d->services.config || d->ownID.isEmpty())
        return;
    d->services.config->setFontFamily(d->ownID, arg1);
    applyComposerFormat();
}

void MainWindow::on_comboTextSize_currentTextChanged(const QString& arg1)
{
    if (!d->services.config || d->ownID.isEmpty())
        return;
    d->services.config->setFontSize(d->ownID, arg1);
    applyComposerFormat();
}

void MainWindow::on_buttonTextColor_clicked()
{
    if (!d->services.config)
        return;
    // The colour dialog runs its own event loop, in which the account may change. The ID is kept
    // from before and compared afterwards, so a colour picked for one account is not stored for
    // another.
    const QString ownID = d->ownID;
    const QColor current(d->services.config->fontColor(ownID));
    const QColor chosen = QColorDialog::getColor(
        current.isValid() ? current : palette().color(QPalette::Text), this, tr("Font color"));
    // Cancelled: the stored colour stays.
    if (!chosen.isValid() || ownID != d->ownID)
        return;
    // name() gives the "#rrggbb" form, which applyComposerFormat can parse back into a QColor.
    d->services.config->setFontColor(ownID, chosen.name());
    applyComposerFormat();
}

void MainWindow::on_buttonTextStyle_clicked()
{
    // The menu is built on the first click and then reused. The connect belongs inside this block:
    // made on every click, it would run the handler several times for one choice.
    if (!d->fontStyleMenu) {
        d->fontStyleMenu = new QMenu(this);
        const struct {
            const char* text;
            const char* key;
        } entries[] = { { QT_TR_NOOP("Bold"), "bold" }, { QT_TR_NOOP("Italic"), "italic" },
            { QT_TR_NOOP("Underline"), "underline" }, { QT_TR_NOOP("Strikeout"), "strikeout" },
            { QT_TR_NOOP("Overline"), "overline" } };
        for (const auto& entry : entries) {
            QAction* action = d->fontStyleMenu->addAction(tr(entry.text));
            // The data holds the untranslated keyword as it is stored in the config, since the
            // visible text changes with the language.
            action->setData(QLatin1String(entry.key));
            action->setCheckable(true);
            // Each entry is drawn in the style that it switches on, so Italic appears in italics.
            QFont font = action->font();
            const QString key = QLatin1String(entry.key);
            font.setBold(key == QLatin1String("bold"));
            font.setItalic(key == QLatin1String("italic"));
            font.setUnderline(key == QLatin1String("underline"));
            font.setStrikeOut(key == QLatin1String("strikeout"));
            font.setOverline(key == QLatin1String("overline"));
            action->setFont(font);
        }
        connect(d->fontStyleMenu, &QMenu::triggered, this, &MainWindow::onFontStyleMenuClicked);
    }
    // The check marks are set from the config each time the menu opens. setChecked() does not emit
    // triggered(), so this writes nothing back.
    const QStringList stored = d->services.config
        ? d->services.config->fontStyle(d->ownID).split(QLatin1Char(','), Qt::SkipEmptyParts)
        : QStringList();
    for (QAction* action : d->fontStyleMenu->actions())
        action->setChecked(stored.contains(action->data().toString()));
    d->fontStyleMenu->popup(QCursor::pos());
}

void MainWindow::onFontStyleMenuClicked(QAction* action)
{
    if (!d->services.config)
        return;
    QStringList keywords =
        d->services.config->fontStyle(d->ownID).split(QLatin1Char(','), Qt::SkipEmptyParts);
    keywords.removeDuplicates();
    const QString key = action->data().toString();
    // A checkable action has already flipped when triggered() arrives, so isChecked() is the new
    // state. With "bold,italic" stored, a click on Bold unchecks it and leaves "italic"; a click
    // on Underline then gives "italic,underline". Keywords that the menu does not know stay in the
    // list.
    if (action->isChecked()) {
        if (!keywords.contains(key))
            keywords << key;
    } else {
        keywords.removeAll(key);
    }
    d->services.config->setFontStyle(d->ownID, keywords.join(QLatin1Char(',')));
    applyComposerFormat();
}

void MainWindow::on_buttonTextAlign_clicked()
{
    if (!d->textAlignMenu) {
        d->textAlignMenu = new QMenu(this);
        // An action group is exclusive by default: checking one alignment unchecks the other two.
        auto* group = new QActionGroup(d->textAlignMenu);
        const struct {
            const char* text;
            const char* key;
            const char* icon;
        } entries[] = {
            { QT_TR_NOOP("Align left"), "left", ":/Icons/format-justify-left.png" },
            { QT_TR_NOOP("Center"), "center", ":/Icons/format-justify-center.png" },
            { QT_TR_NOOP("Align right"), "right", ":/Icons/format-justify-right.png" },
        };
        for (const auto& entry : entries) {
            QAction* action =
                d->textAlignMenu->addAction(QIcon(QLatin1String(entry.icon)), tr(entry.text));
            action->setData(QLatin1String(entry.key));
            action->setCheckable(true);
            group->addAction(action);
        }
        connect(d->textAlignMenu, &QMenu::triggered, this, &MainWindow::onTextAlignMenuClicked);
    }
    const QString stored = d->services.config ? d->services.config->textAlign(d->ownID) : QString();
    const QList<QAction*> actions = d->textAlignMenu->actions();
    // The number is a position in the entries above: 0 left, 1 center, 2 right. Whoever reorders
    // the entries must change it here as well. A stored value that is neither "center" nor "right"
    // shows as left.
    int checked = 0;
    if (stored == QLatin1String("center"))
        checked = 1;
    else if (stored == QLatin1String("right"))
        checked = 2;
    actions.at(checked)->setChecked(true);
    d->textAlignMenu->popup(QCursor::pos());
}

void MainWindow::onTextAlignMenuClicked(QAction* action)
{
    if (!d->services.config)
        return;
    d->services.config->setTextAlign(
        d->ownID, action->isChecked() ? action->data().toString() : QString());
    // The button carries the icon of the chosen entry, so the alignment can be seen without
    // opening the menu.
    d->ui.buttonTextAlign->setIcon(action->icon());
    applyComposerFormat();
}

void MainWindow::on_buttonSendOpt_clicked()
{
    if (!d->sendOptionMenu) {
        d->sendOptionMenu = new QMenu(this);
        auto* group = new QActionGroup(d->sendOptionMenu);
        QAction* enter = d->sendOptionMenu->addAction(tr("Send with Enter"));
        enter->setData(SendWithReturn);
        QAction* control = d->sendOptionMenu->addAction(tr("Send with Ctrl+Enter"));
        control->setData(SendWithControlReturn);
        for (QAction* action : { enter, control }) {
            action->setCheckable(true);
            group->addAction(action);
        }
        connect(d->sendOptionMenu, &QMenu::triggered, this, &MainWindow::onSendOptionMenuClicked);
    }
    const QList<QAction*> actions = d->sendOptionMenu->actions();
    // Enter was added first and Ctrl+Enter second, hence the positions 0 and 1. A stored value
    // other than SendWithControlReturn shows as Enter.
    actions.at(d->sendShortcut == SendWithControlReturn ? 1 : 0)->setChecked(true);
    d->sendOptionMenu->popup(QCursor::pos());
}

void MainWindow::onSendOptionMenuClicked(QAction* action)
{
    // handleComposerKey reads this field at each key press, so the choice holds at once for every
    // conversation, and without a config it still lasts as long as the window.
    d->sendShortcut = action->isChecked() ? action->data().toInt() : SendWithReturn;
    if (d->services.config)
        d->services.config->setSendShortcut(d->ownID, d->sendShortcut);
}

void MainWindow::on_buttonEmotion_clicked()
{
    if (d->emoticonChooser->isVisible())
        d->emoticonChooser->hide();
    else
        d->emoticonChooser->popUpAbove(d->ui.buttonEmotion);
}

void MainWindow::onEmoticonClicked(QByteArray emoticon)
{
    ConversationTab* tab = findConversation(d->currentPeer);
    if (!tab)
        return;
    // The text goes in at the caret and replaces a selection, if there is one. Focus then returns
    // to the composer so that the user can type on.
    tab->composer->insertPlainText(EmoticonChooser::textOf(emoticon));
    tab->composer->setFocus();
}

// Returns true when the key has been dealt with here. Only keys meant for the composer of the
// current conversation are considered; for any other object the answer is false.
bool MainWindow::handleComposerKey(QObject* watched, QKeyEvent* event)
{
    ConversationTab* tab = findConversation(d->currentPeer);
    if (!tab || watched != tab->composer)
        return false;
    // Escape has its effect here but is still reported as not handled.
    if (event->key() == Qt::Key_Escape) {
        onMouseButtonRelease();
        return false;
    }
    // The decision gets the auto-repeat flag along with the modifiers, so a key held down can be
    // told from a fresh press.
    switch (
        decideSendKey(event->key(), event->modifiers(), event->isAutoRepeat(), d->sendShortcut)) {
    case SendKeyAction::PassThrough:
        return false;
    case SendKeyAction::Send:
        on_buttonSend_clicked();
        return true;
    case SendKeyAction::InsertLineBreak:
        tab->composer->insertPlainText(QStringLiteral("\n"));
        return true;
    // Unlike PassThrough, an ignored key counts as handled, although nothing is done with it.
    case SendKeyAction::Ignore:
        return true;
    }
    return false;
}

void MainWindow::on_buttonSend_clicked()
{
    const QString peer = d->currentPeer;
    ConversationTab* tab = findConversation(peer);
    if (!tab)
        return;
    const QString text = tab->composer->toPlainText();
    // Text that has nothing to send is left in the composer as it is, without a message.
    if (!MessageMarkup::hasText(text))
        return;
    const QByteArray content = MessageMarkup::buildMessageMarkup(
        text, MessageFormat::fromSettings(d->services.config, d->ownID));
    // After a failure the text stays in the composer, so the user can try again without retyping
    // it.
    if (!sendContent(content, peer))
        return;
    // sendContent may have shown a box, and events handled meanwhile may have closed the tab. The
    // pointer from above must not be used again without this lookup.
    tab = findConversation(peer);
    if (tab) {
        // The composer is cleared before saveDraft is called, so that the text just sent is no
        // longer in it at that point.
        tab->composer->clear();
        saveDraft(peer, false);
    }
}

bool MainWindow::sendContent(const QByteArray& content, const QString& peer)
{
    // Messages to the own ID skip both the online check and the friend check, so notes to oneself
    // do not depend on the connection at this level.
    const bool toSelf = peer == d->ownID;
    if (!toSelf && !d->session->canSend()) {
        showBox(QMessageBox::Warning, tr("Please log in first"),
            tr("You are offline. Go online to send messages."));
        return false;
    }
    if (!findConversation(peer))
        return false;
    // The session knows the merged list at once; the shown list follows with a task.
    if (!toSelf && !isListed(peer)) {
        showBox(QMessageBox::Warning, tr("Unable to send message"),
            tr("%1 is not your friend.\nPlease add %1 to your friend list before sending "
               "any message.")
                .arg(peer));
        return false;
    }
    MessageRecord record;
    // The session gives its own verdict, because the checks above are only a first look. The
    // record it fills in is appended to the view only for Sent; every other result returns false.
    switch (d->session->sendMessage(peer, content, &record)) {
    case ChatSession::SendResult::Sent:
        appendRecords(peer, { record });
        return true;
    case ChatSession::SendResult::Offline:
        showBox(QMessageBox::Warning, tr("Please log in first"),
            tr("You are offline. Go online to send messages."));
        return false;
    case ChatSession::SendResult::NotFriend:
        showBox(QMessageBox::Warning, tr("Unable to send message"),
            tr("%1 is not your friend.\nPlease add %1 to your friend list before sending "
               "any message.")
                .arg(peer));
        return false;
    case ChatSession::SendResult::Refused:
        showBox(QMessageBox::Warning, tr("Cannot send message"),
            tr("Parlox cannot send messages right now. Please try again in a moment."));
        return false;
    case ChatSession::SendResult::NotStored:
        return false;
    }
    return false;
}

void MainWindow::sendAttachment(bool image)
{
    // The dialog runs its own event loop: the conversation is fixed before it opens.
    const QString peer = d->currentPeer;
    if (peer.isEmpty())
        return;
    QString path;
    if (image) {
        // Qt separates filter groups with ";;". The separators stay out of the translated texts,
        // so a translation cannot break the list apart.
        const QString filters = tr("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)")
            + QStringLiteral(";;") + tr("PNG images (*.png)") + QStringLiteral(";;")
            + tr("JPEG images (*.jpg *.jpeg)") + QStringLiteral(";;") + tr("GIF images (*.gif)")
            + QStringLiteral(";;") + tr("All files (*)");
        // The filter is passed by pointer and read back, so the next image dialog starts with the
        // group used last.
        path = QFileDialog::getOpenFileName(
            this, tr("Send image"), d->lastFilePath, filters, &d->lastImageFilter);
    } else {
        path = QFileDialog::getOpenFileName(
            this, tr("Send file"), d->lastFilePath, tr("All files (*)"));
    }
    if (path.isEmpty())
        return;
    // The whole path is kept, not just its folder, and both dialogs share it. It is stored before
    // sending, so the next dialog starts there even when this file is turned down.
    d->lastFilePath = path;
    sendAttachmentFile(peer, path, image);
}

bool MainWindow::sendAttachmentFile(const QString& peer, const QString& path, bool image)
{
    if (!findConversation(peer))
        return false;
    // The file is checked before any message is built. The size is passed on only for TooLarge,
    // the one report that shows it.
    const AttachmentCheck check = checkAttachment(path);
    switch (check.problem) {
    case AttachmentCheck::Problem::None:
        break;
    case AttachmentCheck::Problem::NotReadable:
        reportUnsendable(ComposerInput::Reason::NotReadable, path, 0);
        return false;
    case AttachmentCheck::Problem::TooLarge:
        reportUnsendable(ComposerInput::Reason::TooLarge, path, check.size);
        return false;
    }
    // The message refers to the file by its path. It is made absolute because a relative one would
    // depend on the working directory.
    const QByteArray content = MessageMarkup::buildAttachmentMessage(
        image ? AttachmentKind::Image : AttachmentKind::File, QFileInfo(path).absoluteFilePath(),
        MessageFormat::fromSettings(d->services.config, d->ownID));
    // Empty content means that no message could be built for this path, so nothing may go to
    // sendContent.
    if (content.isEmpty()) {
        showBox(QMessageBox::Warning, tr("Cannot send file"),
            tr("Parlox cannot send a file with this name:\n%1").arg(path));
        return false;
    }
    return sendContent(content, peer);
}

void MainWindow::reportUnsendable(ComposerInput::Reason reason, const QString& subject, qint64 size)
{
    switch (reason) {
    case ComposerInput::Reason::None:
        return;
    case ComposerInput::Reason::NotReadable:
        showBox(QMessageBox::Warning, tr("Cannot send file"),
            tr("%1 is not a readable file.").arg(QDir::toNativeSeparators(subject)));
        return;
    case ComposerInput::Reason::TooLarge: {
        const QLocale locale;
        // The three values are filled in with one call. With chained arg() calls, a file named
        // "a%2.png" would have its own "%2" replaced by the size.
        showBox(QMessageBox::Warning, tr("File too large"),
            tr("%1 is %2; the server accepts files of up to %3.")
                .arg(QFileInfo(subject).fileName(), locale.formattedDataSize(size),
                    locale.formattedDataSize(MaxAttachmentBytes)));
        return;
    }
    case ComposerInput::Reason::NotLocal:
        showBox(QMessageBox::Warning, tr("Cannot send file"),
            tr("%1 is not a file on this computer. Only files on this computer can be sent.")
                .arg(subject));
        return;
    }
}

void MainWindow::onComposerInput(const QString& peer, const ComposerInput& input)
{
    switch (input.action) {
    // Neither action sends or reports anything here.
    case ComposerInput::Action::Nothing:
    case ComposerInput::Action::PasteText:
        return;
    case ComposerInput::Action::Refuse:
        reportUnsendable(input.reason, input.subject, input.size);
        return;
    case ComposerInput::Action::SendFiles:
        // One message per file, as the buttons send them; the first that fails has said why
        // and the rest wait.
        for (const ComposerInput::File& file : input.files) {
            if (!sendAttachmentFile(peer, file.path, file.image))
                return;
        }
        return;
    case ComposerInput::Action::SendImage: {
        // The message refers to a file: pixels without one are kept with the user's data.
        const QString userDir = d->session->userDir();
        // Without a user folder the path stays empty and ends in the same box as an image that
        // could not be saved.
        const QString path = userDir.isEmpty()
            ? QString()
            : savePastedImage(input.image, userDir + QStringLiteral("/pasted"));
        if (path.isEmpty()) {
            showBox(QMessageBox::Warning, tr("Cannot send image"),
                tr("Parlox could not store the pasted image to send it."));
            return;
        }
        // Kept only when a message refers to it.
        if (!sendAttachmentFile(peer, path, true))
            QFile::remove(path);
        return;
    }
    }
}

void MainWindow::on_buttonImage_clicked()
{
    sendAttachment(true);
}

void MainWindow::on_buttonFile_clicked()
{
    sendAttachment(false);
}

void MainWindow::resendRecord(const QString& peer, int recordID)
{
    // The view follows the record through sendStateChanged.
    switch (d->session->resendMessage(peer, recordID)) {
    case ChatSession::SendResult::Offline:
        showBox(QMessageBox::Warning, tr("Please log in first"),
            tr("You are offline. Go online to send messages."));
        break;
    case ChatSession::SendResult::Refused:
        showBox(QMessageBox::Warning, tr("Cannot send message"),
            tr("Parlox cannot send messages right now. Please try again in a moment."));
        break;
    default:
        break;
    }
}

void MainWindow::onSendStateChanged(const QString& peer, const MessageRecord& record)
{
    refreshRecord(peer, record);
}
