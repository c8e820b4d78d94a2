/*
 * Runs a search function supplied by the caller and lists its hits, one row each. Typing reaches
 * searchFor after a short pause, and Return reaches it at once. searchFor replaces the hits, the
 * rows and the summary together; each row keeps only an index into the hits, which is looked up
 * again when the row is activated. The signal sent then carries the text that was searched, not
 * what the field may hold by now.
 */
#include "ui/search/searchdialog.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr int HitRole = Qt::UserRole + 1;

} // namespace

class SearchDialogPrivate {
public:
    SearchDialog::Search search;
    SearchDialog::PeerName name;
    QLineEdit* field = nullptr;
    QTreeWidget* results = nullptr;
    QLabel* summary = nullptr;
    QTimer typing;
    QList<SearchHit> hits;
    QString shownText;
};

SearchDialog::SearchDialog(Search search, PeerName name, QWidget* parent)
    : QDialog(parent)
    , d(std::make_unique<SearchDialogPrivate>())
{
    d->search = std::move(search);
    d->name = std::move(name);
    setObjectName(QStringLiteral("dialogSearch"));
    setWindowTitle(tr("Search all conversations"));
    resize(640, 420);
    auto* layout = new QVBoxLayout(this);
    d->field = new QLineEdit(this);
    d->field->setObjectName(QStringLiteral("textSearch"));
    d->field->setPlaceholderText(tr("Words or part of a word, in any conversation"));
    d->field->setAccessibleName(tr("Search"));
    d->field->setClearButtonEnabled(true);
    d->results = new QTreeWidget(this);
    d->results->setObjectName(QStringLiteral("listSearchResults"));
    d->results->setAccessibleName(tr("Messages found"));
    d->results->setColumnCount(3);
    d->results->setHeaderLabels({ tr("Conversation"), tr("Time"), tr("Message") });
    d->results->setRootIsDecorated(false);
    d->results->setUniformRowHeights(true);
    d->results->header()->setStretchLastSection(true);
    d->results->setColumnWidth(0, 120);
    // Wide enough for the time format that searchFor writes, measured with zeros as digits, plus
    // 24 pixels of room.
    d->results->setColumnWidth(
        1, d->results->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00")) + 24);
    d->summary = new QLabel(this);
    d->summary->setObjectName(QStringLiteral("labelSearchSummary"));
    layout->addWidget(d->field);
    layout->addWidget(d->results, 1);
    layout->addWidget(d->summary);

    d->typing.setSingleShot(true);
    d->typing.setInterval(200);
    connect(&d->typing, &QTimer::timeout, this, [this] { searchFor(d->field->text()); });
    connect(d->field, &QLineEdit::textEdited, this, [this] { d->typing.start(); });
    connect(d->field, &QLineEdit::returnPressed, this, [this] {
        d->typing.stop();
        // Return on text that was already searched moves to the first row instead of searching
        // again. shownText is trimmed, so the field is trimmed too before comparing.
        if (d->field->text().trimmed() != d->shownText)
            searchFor(d->field->text());
        else if (d->results->topLevelItemCount() > 0) {
            d->results->setFocus();
            d->results->setCurrentItem(d->results->topLevelItem(0));
        }
    });
    connect(d->results, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        const int index = item->data(0, HitRole).toInt();
        if (index < 0 || index >= d->hits.size())
            return;
        // A copy, because a receiver that starts a new search clears hits while the signal is
        // still being handled.
        const SearchHit hit = d->hits.at(index);
        emit hitActivated(hit.peer, hit.position, d->shownText);
    });
}

SearchDialog::~SearchDialog() = default;

// Ordinary characters gather in run and are escaped at each marker and at the end, so the bold
// tags added here are the only real tags in the result. That is why they can be counted
// afterwards: a snippet with one HitStart and no HitEnd gives 1 against 0, and the missing end is
// added.
QString SearchDialog::snippetHtml(const QString& snippet)
{
    QString html;
    QString run;
    const auto flush = [&] {
        html += run.toHtmlEscaped();
        run.clear();
    };
    for (const QChar c : snippet) {
        if (c == SearchIndex::HitStart) {
            flush();
            html += QLatin1String("<b>");
        } else if (c == SearchIndex::HitEnd) {
            flush();
            html += QLatin1String("</b>");
        } else {
            run += c;
        }
    }
    flush();
    // A start without its end (a cut snippet) is closed here.
    if (html.count(QLatin1String("<b>")) > html.count(QLatin1String("</b>")))
        html += QLatin1String("</b>");
    return html;
}

void SearchDialog::searchFor(const QString& text)
{
    // setText does not emit textEdited, so filling the field from here does not start the typing
    // timer.
    if (d->field->text() != text)
        d->field->setText(text);
    d->shownText = text.trimmed();
    // Rows and hits are emptied together, also for empty text, because the rows refer to hits by
    // index.
    d->results->clear();
    d->hits.clear();
    if (d->shownText.isEmpty()) {
        d->summary->clear();
        return;
    }
    QElapsedTimer timer;
    timer.start();
    // Calling an empty std::function would throw, hence the test here and the one for the name
    // below.
    d->hits = d->search ? d->search(d->shownText) : QList<SearchHit>();
    // Taken before the rows are built, so the summary gives the time of the search alone.
    const qint64 ms = timer.elapsed();
    for (int i = 0; i < d->hits.size(); ++i) {
        const SearchHit& hit = d->hits.at(i);
        auto* item = new QTreeWidgetItem(d->results);
        const QString name = d->name ? d->name(hit.peer) : QString();
        item->setText(0, name.isEmpty() ? hit.peer : name);
        item->setText(1,
            hit.time.isValid() ? hit.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"))
                               : QString());
        item->setData(0, HitRole, i);
        // The words around the match, the match in bold; shown as the plain text it is.
        auto* label = new QLabel(snippetHtml(hit.snippet));
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        // Lets a double click pass through the label to the row beneath, which is what gets
        // activated.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        item->setToolTip(
            2, QString(hit.snippet).remove(SearchIndex::HitStart).remove(SearchIndex::HitEnd));
        d->results->setItemWidget(item, 2, label);
    }
    d->summary->setText(d->hits.isEmpty()
            ? tr("No message contains \"%1\".").arg(d->shownText)
            : tr("%n message(s) found in %1 ms.", nullptr, d->hits.size()).arg(ms));
}

int SearchDialog::resultCount() const
{
    return d->results->topLevelItemCount();
}
