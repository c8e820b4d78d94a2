#pragma once

#include <QWidget>

#include <memory>

class FindBarPrivate;

// The bar that finds text in the open conversation: a field, previous and next, how many
// matches the view shows, and close. It only asks; the window does the finding.
class FindBar : public QWidget {
    Q_OBJECT

public:
    explicit FindBar(QWidget* parent = nullptr);
    ~FindBar() override;

    QString text() const;
    // Shows the bar with the field focused and its text selected.
    void activate();
    // What the last find came to: a match, or none in the whole conversation.
    void setResult(bool found, int shownMatches);

signals:
    // Enter or "next" (backward false), Shift+Enter or "previous" (backward true); also
    // while typing.
    void findRequested(const QString& text, bool backward);
    void closed();
    // "Go" beside the date: the first message of that day or later.
    void dateRequested(const QDate& date);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::unique_ptr<FindBarPrivate> d;
};
