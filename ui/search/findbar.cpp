/*
 * Lays out a row of controls and turns typing, keys and button presses into signals that carry the
 * trimmed field text or the chosen date. Edits go through a single-shot timer, while Return and
 * the buttons emit at once. Nothing is searched here: the outcome of a find comes back through
 * setResult, and its label is wiped again at the next edit.
 */
#include "ui/search/findbar.h"

#include <QDateEdit>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

class FindBarPrivate {
public:
    QLineEdit* field = nullptr;
    QToolButton* previous = nullptr;
    QToolButton* next = nullptr;
    QToolButton* close = nullptr;
    QDateEdit* date = nullptr;
    QToolButton* goToDate = nullptr;
    QLabel* result = nullptr;
    QTimer typing; // finds once the user pauses
};

FindBar::FindBar(QWidget* parent)
    : QWidget(parent)
    , d(std::make_unique<FindBarPrivate>())
{
    setObjectName(QStringLiteral("barFind"));
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    d->field = new QLineEdit(this);
    d->field->setObjectName(QStringLiteral("textFind"));
    d->field->setPlaceholderText(tr("Find in this conversation"));
    d->field->setAccessibleName(tr("Find in this conversation"));
    d->field->setClearButtonEnabled(true);
    d->field->setMinimumWidth(200);
    d->previous = new QToolButton(this);
    d->previous->setObjectName(QStringLiteral("buttonFindPrevious"));
    d->previous->setText(tr("Previous"));
    d->previous->setToolTip(tr("Earlier match (Shift+Enter)"));
    d->next = new QToolButton(this);
    d->next->setObjectName(QStringLiteral("buttonFindNext"));
    d->next->setText(tr("Next"));
    d->next->setToolTip(tr("Later match (Enter)"));
    d->result = new QLabel(this);
    d->result->setObjectName(QStringLiteral("labelFindResult"));
    d->close = new QToolButton(this);
    d->close->setObjectName(QStringLiteral("buttonFindClose"));
    d->close->setText(tr("Close"));
    d->close->setToolTip(tr("Close (Escape)"));
    layout->addWidget(d->field, 1);
    layout->addWidget(d->previous);
    layout->addWidget(d->next);
    layout->addWidget(d->result);
    d->date = new QDateEdit(QDate::currentDate(), this);
    d->date->setObjectName(QStringLiteral("dateGoTo"));
    d->date->setAccessibleName(tr("Date to go to"));
    d->date->setCalendarPopup(true);
    d->date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    d->goToDate = new QToolButton(this);
    d->goToDate->setObjectName(QStringLiteral("buttonGoToDate"));
    d->goToDate->setText(tr("Go to date"));
    d->goToDate->setToolTip(tr("The first message of that day or later"));
    layout->addWidget(d->date);
    layout->addWidget(d->goToDate);
    layout->addWidget(d->close);

    d->typing.setSingleShot(true);
    // Each edit restarts these 250 ms, so three letters typed 100 ms apart cause one find, 250 ms
    // after the third.
    d->typing.setInterval(250);
    // The text is read when the timer fires, not when it was started. A field holding only spaces
    // counts as empty and asks for nothing.
    connect(&d->typing, &QTimer::timeout, this, [this] {
        if (!text().isEmpty())
            emit findRequested(text(), true);
    });
    connect(d->field, &QLineEdit::textEdited, this, [this] {
        // The result on show belongs to the text before this edit.
        d->result->clear();
        d->typing.start();
    });
    connect(d->field, &QLineEdit::returnPressed, this, [this] {
        // A find still pending from typing would otherwise follow this one and ask for an earlier
        // match as well.
        d->typing.stop();
        // Return finds the next match; with Shift, the one before.
        emit findRequested(text(), QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
    });
    connect(d->previous, &QToolButton::clicked, this, [this] { emit findRequested(text(), true); });
    connect(d->next, &QToolButton::clicked, this, [this] { emit findRequested(text(), false); });
    connect(
        d->goToDate, &QToolButton::clicked, this, [this] { emit dateRequested(d->date->date()); });
    connect(d->close, &QToolButton::clicked, this, [this] {
        hide();
        emit closed();
    });
}

// Defaulted here, where FindBarPrivate is complete; unique_ptr could not delete it from the
// header.
FindBar::~FindBar() = default;

QString FindBar::text() const
{
    return d->field->text().trimmed();
}

void FindBar::activate()
{
    // Shown first, because a hidden field cannot take the focus at once. The selection lets the
    // next typed letter replace the old text.
    show();
    raise();
    d->field->setFocus(Qt::ShortcutFocusReason);
    d->field->selectAll();
}

// shownMatches matters only when found is true; 3 then reads "3 shown" in the untranslated text.
void FindBar::setResult(bool found, int shownMatches)
{
    if (!found)
        d->result->setText(tr("Not found"));
    else
        d->result->setText(tr("%n shown", nullptr, shownMatches));
}

// Gets the keys that the focused child leaves unhandled. Escape takes the same steps as the Close
// button: hide first, so that receivers of closed() find the bar already hidden.
void FindBar::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        hide();
        emit closed();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
