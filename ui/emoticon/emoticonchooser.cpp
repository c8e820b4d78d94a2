/*
 * Builds an emoji panel from a parsed catalogue and tells its host by signal which emoji was
 * picked. The groups are filled once, at the first show, so the image directory must be set before
 * that to reach them. A group's column in chooserModel, its row in classifierModel and its place
 * in groupSizes are the same number. A search swaps searchModel into the chooser list, and blank
 * text swaps the groups back. Clicks and Enter both end in pick(), which also updates and saves
 * the recents, while eventFilter() routes keys between the lists and the search field.
 */
#include "ui/emoticon/emoticonchooser.h"

#include "ui/emoticon/emojiicon.h"
#include "ui_emoticonchooser.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QKeyEvent>
#include <QSet>
#include <QStandardItemModel>

namespace {
constexpr int CodeRole = Qt::UserRole + 1;
const QString imageSubdirectory = QStringLiteral("emoticons/Twemoji/72x72");
const QString catalogResource = QStringLiteral(":/Emoticon/Unicode/5.0/emoji-test.txt");

bool isPickKey(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Home and End are left out, so they still move the text cursor in the search field; eventFilter()
// takes the keys listed here away from it to steer the emoji list.
bool isNavigationKey(int key)
{
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        return false;
    }
}
} // namespace

EmoticonChooser::EmoticonChooser(QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::EmoticonChooser)
    , preferredModel(new QStandardItemModel(0, 1, this))
    , chooserModel(new QStandardItemModel(0, 1, this))
    , classifierModel(new QStandardItemModel(0, 1, this))
    , searchModel(new QStandardItemModel(0, 1, this))
{
    ui->setupUi(this);
    ui->listPreferred->setModel(preferredModel);
    ui->listChooser->setModel(chooserModel);
    ui->listClassifier->setModel(classifierModel);
    // Emoji stay where the list puts them.
    ui->listChooser->setMovement(QListView::Static);
    ui->listChooser->setResizeMode(QListView::Adjust);
    ui->listChooser->setUniformItemSizes(true);
    ui->listChooser->installEventFilter(this);
    ui->textEmojiSearch->installEventFilter(this);
    ui->listPreferred->installEventFilter(this);
    // Escape closes the chooser from any of its parts.
    ui->buttonExpand->installEventFilter(this);
    ui->listClassifier->installEventFilter(this);
    // Icon mode lists start drags of their items; emoji are picked by clicking.
    for (QListView* view : { ui->listPreferred, ui->listChooser, ui->listClassifier })
        view->setDragEnabled(false);
    // Moving through the groups by keyboard switches them too. Connected after setModel(), which
    // gives the view a new selection model. Clicking the group that is already current changes no
    // index, so ending a search that way relies on the clicked signal.
    connect(ui->listClassifier->selectionModel(), &QItemSelectionModel::currentChanged, this,
        [this](const QModelIndex& index) {
            if (index.isValid())
                on_listClassifier_clicked(index);
        });

    imageDir = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(imageSubdirectory);
    emojiCatalog.loadFile(catalogResource, EmojiCatalog::EmojiTestFormat);
    setWindowFlags(Qt::FramelessWindowHint);
    // Taken before collapsing: expanded is still false here, so setExpanded(false) does not store
    // the height itself.
    expandedHeight = height();
    setExpanded(false);
}

EmoticonChooser::~EmoticonChooser()
{
    delete ui;
}

void EmoticonChooser::setResourcePath(const QString& dataDirectory)
{
    QDir data(dataDirectory);
    // QDir would take an empty path for the current directory, so it is refused like a missing one
    // and imageDir stays. An existing directory without the image folder resets imageDir to the
    // one beside the executable.
    if (dataDirectory.isEmpty() || !data.exists())
        return;
    const QString candidate = QDir::cleanPath(data.absoluteFilePath(imageSubdirectory));
    if (QFileInfo(candidate).isDir())
        imageDir = candidate;
    else
        imageDir = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(imageSubdirectory);
}

QString EmoticonChooser::installedDataDirectory()
{
    // Only the program's own folder: the shared "emoticons" of other desktop software may
    // hold another set under the same names.
    const QString exeDir = QCoreApplication::applicationDirPath();
    const QStringList candidates { QStringLiteral(PARLOX_INSTALLED_DATADIR),
        QStringLiteral("/usr/share/parlox"), exeDir + QStringLiteral("/../share/parlox"), exeDir };
    for (const QString& candidate : candidates) {
        if (QFileInfo(QDir(candidate).filePath(imageSubdirectory)).isDir())
            return QDir(candidate).absolutePath();
    }
    return candidates.first();
}

void EmoticonChooser::setRecentsFile(const QString& path)
{
    recentsFile = path;
    recents.load(path);
    // Before the first show it is not yet known whether images or the font are used; fillModels()
    // draws the row itself then.
    if (filled)
        refreshPreferred();
}

// Uses the image file, or else the colour font, and returns nullptr when neither can draw the
// emoji. The caller owns the item until a model takes it. An emoji unknown to the catalogue only
// lacks the tooltip and accessible name.
QStandardItem* EmoticonChooser::makeItem(const QByteArray& code) const
{
    QIcon icon;
    if (!fontFallback) {
        const QString file = imageDir + QLatin1Char('/') + EmojiCatalog::imageFileName(code);
        if (QFileInfo::exists(file))
            icon = EmojiIcon::fromFile(file);
    }
    if (icon.isNull()) {
        // A recent emoji without an image (the set changed): drawn by the font if there is one.
        if (!fontLooked) {
            fontFamily = EmojiIcon::colourFontFamily();
            fontLooked = true;
        }
        if (!fontFamily.isEmpty())
            icon = EmojiIcon::fromGlyph(EmojiCatalog::textFromCodeBytes(code), fontFamily);
    }
    if (icon.isNull())
        return nullptr;
    auto* item = new QStandardItem(icon, QString());
    item->setData(code, CodeRole);
    item->setEditable(false);
    const int index = emojiCatalog.indexOf(code);
    if (index >= 0) {
        item->setToolTip(emojiCatalog.entries().at(index).name);
        item->setData(emojiCatalog.entries().at(index).name, Qt::AccessibleTextRole);
    }
    return item;
}

void EmoticonChooser::fillModels()
{
    // Set before the early returns, so a missing catalogue or font is not looked for again at each
    // show.
    filled = true;
    if (emojiCatalog.count() == 0)
        return;
    // One directory listing instead of a look-up per emoji.
    QSet<QString> files;
    if (QFileInfo(imageDir).isDir()) {
        // No name filter: matching a pattern against each of some 2,700 names costs more
        // than the listing itself.
        QDirIterator it(imageDir, QDir::Files);
        files.reserve(4096);
        while (it.hasNext()) {
            it.next();
            const QString name = it.fileName();
            if (name.endsWith(QLatin1String(".png")))
                files.insert(name);
        }
    }
    // A single PNG file is enough to stay with images; emoji lacking theirs are then left out of
    // the groups.
    fontFallback = files.isEmpty();
    if (fontFallback) {
        fontFamily = EmojiIcon::colourFontFamily();
        fontLooked = true;
        if (fontFamily.isEmpty())
            return;
    }

    preferredModel->clear();
    chooserModel->clear();
    classifierModel->clear();
    // appendColumn() adds at the end, so the first group offered becomes column 0 only if no
    // column is left.
    chooserModel->setColumnCount(0);
    groupSizes.clear();
    const QVector<EmojiCatalog::Entry>& entries = emojiCatalog.entries();
    for (int g = 0; g < emojiCatalog.groups().size(); ++g) {
        QList<QStandardItem*> items;
        for (int index : emojiCatalog.entriesOfGroup(g)) {
            const EmojiCatalog::Entry& entry = entries.at(index);
            QIcon icon;
            if (fontFallback) {
                // A font draws every sequence, so offer each emoji once, in its keyboard form.
                if (!entry.fullyQualified)
                    continue;
                icon =
                    EmojiIcon::fromGlyph(EmojiCatalog::textFromCodeBytes(entry.code), fontFamily);
            } else {
                const QString name = EmojiCatalog::imageFileName(entry.code);
                if (!files.contains(name))
                    continue;
                icon = EmojiIcon::fromFile(imageDir + QLatin1Char('/') + name);
            }
            auto* item = new QStandardItem(icon, QString());
            item->setData(entry.code, CodeRole);
            item->setToolTip(entry.name);
            item->setData(entry.name, Qt::AccessibleTextRole);
            item->setEditable(false);
            items.append(item);
        }
        // A group with nothing to show is left out of all three containers, so their numbers agree
        // but can differ from the catalogue's: if group 1 of 0, 1 and 2 is empty, group 2 becomes
        // column 1.
        if (items.isEmpty())
            continue;
        auto* groupItem = new QStandardItem(items.first()->icon(), QString());
        groupItem->setToolTip(emojiCatalog.groups().at(g));
        groupItem->setData(emojiCatalog.groups().at(g), Qt::AccessibleTextRole);
        groupItem->setEditable(false);
        groupSizes.append(items.size());
        chooserModel->appendColumn(items);
        classifierModel->appendRow(groupItem);
    }
    showGroup(0);
    refreshPreferred();
}

void EmoticonChooser::refreshPreferred()
{
    preferredModel->clear();
    preferredModel->setColumnCount(1);
    for (const QByteArray& code : recents.codes()) {
        if (QStandardItem* item = makeItem(code))
            preferredModel->appendRow(item);
    }
}

void EmoticonChooser::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!filled)
        fillModels();
    // The strip is shown or hidden before setExpanded() runs, which reads its state to choose the
    // height. Without recents a collapsed panel would be empty, so it opens.
    if (preferredModel->rowCount() > 0) {
        ui->framePreferred->show();
    } else {
        ui->framePreferred->hide();
        if (!expanded)
            setExpanded(true);
    }
    if (expanded) {
        ui->textEmojiSearch->setFocus(Qt::PopupFocusReason);
    } else {
        ui->listPreferred->setCurrentIndex(preferredModel->index(0, 0));
        ui->listPreferred->setFocus(Qt::PopupFocusReason);
    }
}

// Shows or hides frameChooser and fits the panel's height to it. Collapsing while the recent strip
// is hidden keeps the full height.
void EmoticonChooser::setExpanded(bool on)
{
    if (expanded && !on)
        expandedHeight = height(); // keep a size the window gave the open chooser
    expanded = on;
    ui->frameChooser->setVisible(on);
    ui->buttonExpand->setText(on ? QStringLiteral("▲") : QStringLiteral("▼"));
    // The chooser opens upwards from the button below it: collapsed it is just the strip of
    // recent emoji, and its bottom edge stays where it was.
    const int height = on || ui->framePreferred->isHidden()
        ? qMax(expandedHeight, minimumSizeHint().height())
        : ui->framePreferred->maximumHeight();
    if (height != this->height()) {
        // y grows downwards, so a new height moves the top edge: at y 300 and height 200 the
        // bottom is 500, and a height of 40 puts y at 460.
        const int bottom = y() + this->height();
        setGeometry(x(), bottom - height, width(), height);
    }
}

void EmoticonChooser::on_buttonExpand_clicked()
{
    setExpanded(!expanded);
    if (expanded)
        ui->textEmojiSearch->setFocus(Qt::OtherFocusReason);
}

void EmoticonChooser::on_listClassifier_clicked(const QModelIndex& index)
{
    if (!index.isValid() || index.row() >= chooserModel->columnCount())
        return;
    // clear() runs on_textEmojiSearch_textChanged() at once, which puts chooserModel back with the
    // former group. It must come before showGroup(), which would otherwise act on the search
    // model.
    if (!ui->textEmojiSearch->text().isEmpty())
        ui->textEmojiSearch->clear(); // back to the groups
    showGroup(index.row());
}

void EmoticonChooser::showGroup(int group)
{
    currentGroup = group;
    ui->listChooser->setModelColumn(group);
    // Groups are columns of one model, so a short group has empty rows below its last
    // emoji: they take no room.
    const int size = groupSizes.value(group);
    for (int row = 0; row < chooserModel->rowCount(); ++row)
        ui->listChooser->setRowHidden(row, row >= size);
    ui->listChooser->scrollToTop();
}

// Serves the group and the search model alike, since both store the code bytes under CodeRole.
// Empty cells below a short group are valid indexes without data and end at the isEmpty() check.
void EmoticonChooser::on_listChooser_clicked(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const QByteArray code = index.data(CodeRole).toByteArray();
    if (code.isEmpty())
        return;
    pick(code, false);
}

void EmoticonChooser::on_listPreferred_clicked(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    // Copied out first, because pick() may rebuild preferredModel and delete the item behind this
    // index.
    const QByteArray code = index.data(CodeRole).toByteArray();
    if (code.isEmpty())
        return;
    pick(code, true);
}

void EmoticonChooser::pick(const QByteArray& code, bool fromRecents)
{
    emit emoticonClicked(code);
    // A copy, as codes() returns a reference to the list that is about to change. An unchanged
    // list needs neither a redraw nor a write to the file.
    const QList<QByteArray> before = recents.codes();
    if (fromRecents)
        recents.pickedFromRecents(code);
    else
        recents.pickedFromList(code);
    if (recents.codes() == before)
        return;
    refreshPreferred();
    if (!recentsFile.isEmpty())
        recents.save(recentsFile);
}

void EmoticonChooser::on_textEmojiSearch_textChanged(const QString& text)
{
    if (text.trimmed().isEmpty()) {
        // Blank text while the groups are shown changes nothing. After a search, showGroup() has
        // to set the column again, which the search moved to 0.
        if (ui->listChooser->model() != chooserModel) {
            ui->listChooser->setModel(chooserModel);
            showGroup(currentGroup);
        }
        return;
    }
    searchModel->clear();
    searchModel->setColumnCount(1);
    QSet<QByteArray> seen;
    for (int index : emojiCatalog.search(text)) {
        const EmojiCatalog::Entry& entry = emojiCatalog.entries().at(index);
        if (fontFallback && !entry.fullyQualified)
            continue;
        if (seen.contains(entry.code))
            continue;
        QStandardItem* item = nullptr;
        // Only what the groups offer: an image, or the font's keyboard forms.
        const QString file = imageDir + QLatin1Char('/') + EmojiCatalog::imageFileName(entry.code);
        if (fontFallback || QFileInfo::exists(file))
            item = makeItem(entry.code);
        if (!item)
            continue;
        seen.insert(entry.code);
        searchModel->appendRow(item);
    }
    ui->listChooser->setModel(searchModel);
    ui->listChooser->setModelColumn(0);
    // The first hit becomes current, so Enter in the search field picks it without an arrow key.
    if (searchModel->rowCount() > 0)
        ui->listChooser->setCurrentIndex(searchModel->index(0, 0));
}

bool EmoticonChooser::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
        if (!ui->textEmojiSearch->text().isEmpty()) {
            ui->textEmojiSearch->clear();
        } else {
            hide();
        }
        return true;
    }
    if (isPickKey(key->key()) && watched == ui->listPreferred) {
        on_listPreferred_clicked(ui->listPreferred->currentIndex());
        return true;
    }
    if (isPickKey(key->key()) && (watched == ui->listChooser || watched == ui->textEmojiSearch)) {
        QModelIndex current = ui->listChooser->currentIndex();
        // The column matters: column 0 would give an emoji of the first group, not of the shown
        // one. With no search results the index stays invalid and the click handler ignores it.
        if (!current.isValid() && ui->listChooser->model()->rowCount() > 0)
            current = ui->listChooser->model()->index(0, ui->listChooser->modelColumn());
        on_listChooser_clicked(current);
        return true;
    }
    // When no emoji is current, the key only selects the first one; otherwise it is sent on to the
    // list. This filter then sees it again with the list as watched, where it passes through
    // because it carries no printable text.
    if (watched == ui->textEmojiSearch && isNavigationKey(key->key())) {
        // Arrows move through the emoji while the typing stays in the search field.
        if (!ui->listChooser->currentIndex().isValid() && ui->listChooser->model()->rowCount() > 0)
            ui->listChooser->setCurrentIndex(
                ui->listChooser->model()->index(0, ui->listChooser->modelColumn()));
        else
            QCoreApplication::sendEvent(ui->listChooser, event);
        return true;
    }
    if ((watched == ui->listChooser || watched == ui->listPreferred) && !key->text().isEmpty()
        && key->text().at(0).isPrint()) {
        // Typing over a list starts a search: the field gets the focus and the same key event, so
        // the first letter is not lost. Tab and Backspace carry control characters, which
        // isPrint() rejects.
        if (!expanded)
            setExpanded(true);
        ui->textEmojiSearch->setFocus(Qt::OtherFocusReason);
        QCoreApplication::sendEvent(ui->textEmojiSearch, event);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool EmoticonChooser::focusNextPrevChild(bool next)
{
    // Opened over the main window, the chooser keeps Tab among its own controls, like a
    // pop-up; Escape is the way out.
    if (isWindow())
        return QWidget::focusNextPrevChild(next);
    QWidget* from = focusWidget();
    if (!from || !isAncestorOf(from))
        return QWidget::focusNextPrevChild(next);
    // The focus chain is a ring through the whole window, so widgets outside the panel are stepped
    // over, as are hidden or disabled ones. Back at the start the result is still true, which
    // keeps Tab from leaving the panel.
    QWidget* w = from;
    do {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (w != this && isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled()
            && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (w != from);
    return true;
}

// right() and bottom() of a QRect are the last pixels inside, hence the + 1. In a parent of 400 x
// 300 at 0,0, an anchor at 300,280 and a chooser of 200 x 200 give y 80 and x 300; x becomes 200,
// because 500 passes the edge at 400.
QPoint EmoticonChooser::popupPosition(
    const QRect& anchor, const QSize& chooserSize, const QRect& parentRect)
{
    int x = anchor.left();
    int y = anchor.top() - chooserSize.height();
    if (y < parentRect.top())
        y = anchor.bottom() + 1; // no room above the button: open below it
    if (x + chooserSize.width() > parentRect.right() + 1)
        x = parentRect.right() + 1 - chooserSize.width();
    if (x < parentRect.left())
        x = parentRect.left();
    if (y + chooserSize.height() > parentRect.bottom() + 1)
        y = parentRect.bottom() + 1 - chooserSize.height();
    // Checked after the bottom edge, as left is after right, so a chooser larger than the parent
    // keeps its top-left corner in view.
    if (y < parentRect.top())
        y = parentRect.top();
    return QPoint(x, y);
}

void EmoticonChooser::popUpAbove(QWidget* anchor)
{
    QWidget* parent = parentWidget();
    if (anchor && parent) {
        // Goes through global coordinates because the anchor need not be a direct child of the
        // panel's parent.
        const QPoint topLeft = parent->mapFromGlobal(anchor->mapToGlobal(QPoint(0, 0)));
        move(popupPosition(QRect(topLeft, anchor->size()), size(), parent->rect()));
    }
    show();
    raise();
}
