/*
 * Underlines misspelled words in the attached text editors and puts suggestions into their context
 * menus. One spell checker serves all the editors; each gets its own highlighter, which marks a
 * paragraph whenever Qt asks for it. Loading a dictionary, switching the checking on or off and
 * learning a word all end in refresh, which brings every highlighter into line. An event filter on
 * the editor and its viewport replaces the standard menu while checking is on.
 */
#include "ui/spellcheck/composerspelling.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>

namespace {

// Dynamic property that holds an editor's highlighter: attach uses it to spot an editor it already
// has, isChecking to find the highlighter.
const char HighlighterProperty[] = "SpellHighlighter";
// More would make the menu long without helping: the best come first.
constexpr int MaxSuggestions = 6;

} // namespace

// The document becomes the parent and deletes the highlighter with itself. The checker is only
// borrowed; with null, nothing is marked.
SpellHighlighter::SpellHighlighter(QTextDocument* document, const SpellChecker* checker)
    : QSyntaxHighlighter(document)
    , checker(checker)
{
}

void SpellHighlighter::setActive(bool on)
{
    if (active == on)
        return;
    active = on;
    // Needed when switching off too: highlightBlock then sets no format, which removes the old
    // underlines.
    rehighlight();
}

void SpellHighlighter::highlightBlock(const QString& text)
{
    // A paragraph this long is pasted, not typed: checking it at every keystroke would make
    // typing lag, so it goes unmarked.
    if (!active || !checker || !checker->isReady() || text.size() > MaxCheckedParagraph)
        return;
    // Formats set by a highlighter live in the layout only, so the marks never become part of the
    // text or its undo history.
    QTextCharFormat mark;
    mark.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    mark.setUnderlineColor(QColor(0xd0, 0x10, 0x10));
    for (const SpellChecker::Range& range : checker->misspelled(text))
        setFormat(range.start, range.length, mark);
}

ComposerSpelling::ComposerSpelling(QObject* parent)
    : QObject(parent)
{
}

ComposerSpelling::~ComposerSpelling() = default;

bool ComposerSpelling::load(
    const QString& personalWordList, const QLocale& locale, const QStringList& dirs)
{
    spell.setPersonalWordList(personalWordList);
    const bool ready = spell.openForLocale(locale, dirs);
    // Redraws even if checking was already on, since marks made with the previous dictionary may
    // no longer hold.
    refresh(true);
    return ready;
}

void ComposerSpelling::attach(QTextEdit* composer)
{
    if (!composer || composer->property(HighlighterProperty).isValid())
        return;
    auto* highlighter = new SpellHighlighter(composer->document(), &spell);
    {
        // Rehighlighting makes an editor emit textChanged although no text changed; blocking keeps
        // that from its listeners.
        const QSignalBlocker blocker(composer);
        highlighter->setActive(enabled && spell.isReady());
    }
    checked.append({ composer, highlighter });
    composer->setProperty(HighlighterProperty, QVariant::fromValue<QObject*>(highlighter));
    // The pointer's menu goes to the viewport, the keyboard's to the editor.
    composer->installEventFilter(this);
    composer->viewport()->installEventFilter(this);
}

void ComposerSpelling::setEnabled(bool on)
{
    if (enabled == on)
        return;
    enabled = on;
    refresh(false);
}

bool ComposerSpelling::isChecking(QTextEdit* composer) const
{
    if (!composer)
        return false;
    // An editor that was never attached has no such property; the value is then null and the
    // answer false.
    auto* highlighter =
        qobject_cast<SpellHighlighter*>(composer->property(HighlighterProperty).value<QObject*>());
    return highlighter && highlighter->isActive() && spell.isReady();
}

// A highlighter whose state changes redraws by itself. One that stays on redraws only if all is
// true, for when the words themselves changed; one that stays off is left alone. Entries whose
// editor or highlighter is gone are dropped on the way.
void ComposerSpelling::refresh(bool all)
{
    const bool active = enabled && spell.isReady();
    for (auto it = checked.begin(); it != checked.end();) {
        if (!it->composer || !it->highlighter) {
            it = checked.erase(it);
            continue;
        }
        const QSignalBlocker blocker(it->composer.data());
        if (it->highlighter->isActive() != active)
            it->highlighter->setActive(active); // redraws
        else if (all && active)
            it->highlighter->rehighlight();
        ++it;
    }
}

QMenu* ComposerSpelling::createContextMenu(QTextEdit* composer, const QPoint& viewportPos)
{
    // The standard menu wants document coordinates, cursorForPosition below wants viewport ones.
    // Scrolled down by 200, a click at y 30 is at y 230 in the document.
    const QPoint documentPos = viewportPos
        + QPoint(composer->horizontalScrollBar()->value(), composer->verticalScrollBar()->value());
    QMenu* menu = composer->createStandardContextMenu(documentPos);
    if (!isChecking(composer))
        return menu;

    const QTextCursor at = composer->cursorForPosition(viewportPos);
    const QTextBlock block = at.block();
    const int offset = at.position() - block.position();
    const QString text = block.text();
    for (const SpellChecker::Range& range : spell.misspelled(text)) {
        // Both ends count: a word at 5 with length 4 matches offsets 5 to 9, so a cursor just
        // behind its last letter still finds it.
        if (offset < range.start || offset > range.start + range.length)
            continue;
        const QString word = text.mid(range.start, range.length);
        // Ranges count from the start of the paragraph, the cursor from the start of the document:
        // in a block at 120, a word at 5 starts at 125.
        const int start = block.position() + range.start;
        const int length = range.length;
        // The new entries go above this one; with null, insertActions appends them.
        QAction* first = menu->actions().isEmpty() ? nullptr : menu->actions().first();
        QList<QAction*> added;
        // The editor may be destroyed while the menu is open, so the action checks before it
        // writes.
        const QPointer<QTextEdit> target = composer;
        for (const QString& suggestion : spell.suggestions(word, MaxSuggestions)) {
            auto* action = new QAction(suggestion, menu);
            connect(action, &QAction::triggered, this, [target, start, length, suggestion] {
                if (!target)
                    return;
                QTextCursor cursor(target->document());
                cursor.setPosition(start);
                cursor.setPosition(start + length, QTextCursor::KeepAnchor);
                cursor.insertText(suggestion);
            });
            added << action;
        }
        if (added.isEmpty()) {
            auto* none = new QAction(tr("No suggestions"), menu);
            none->setEnabled(false);
            added << none;
        }
        auto* between = new QAction(menu);
        between->setSeparator(true);
        added << between;
        auto* learn = new QAction(tr("Add \"%1\" to dictionary").arg(word), menu);
        learn->setObjectName(QStringLiteral("actionAddToDictionary"));
        connect(learn, &QAction::triggered, this, [this, word] {
            spell.addToPersonal(word);
            // The word may be marked in other editors as well, and as checking stays on, only a
            // full refresh redraws them.
            refresh(true);
        });
        added << learn;
        auto* separator = new QAction(menu);
        separator->setSeparator(true);
        added << separator;
        menu->insertActions(first, added);
        break;
    }
    return menu;
}

// The watched object tells the source: the editor itself for the keyboard, its viewport for the
// pointer. Returning true keeps the standard menu from opening as well.
bool ComposerSpelling::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::ContextMenu)
        return QObject::eventFilter(watched, event);
    QTextEdit* composer = qobject_cast<QTextEdit*>(watched);
    QPoint viewportPos;
    auto* menuEvent = static_cast<QContextMenuEvent*>(event);
    if (composer) {
        // From the keyboard: the word at the text cursor.
        viewportPos = composer->cursorRect().center();
    } else if (watched->parent()) {
        composer = qobject_cast<QTextEdit*>(watched->parent());
        viewportPos = menuEvent->pos();
    }
    if (!composer || !isChecking(composer))
        return QObject::eventFilter(watched, event);
    QMenu* menu = createContextMenu(composer, viewportPos);
    const QPoint global = menuEvent->reason() == QContextMenuEvent::Mouse
        ? menuEvent->globalPos()
        : composer->viewport()->mapToGlobal(viewportPos);
    // popup returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
    return true;
}
