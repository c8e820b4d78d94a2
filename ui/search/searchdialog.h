#pragma once

#include "history/searchindex.h"

#include <QDialog>

#include <functional>
#include <memory>

class SearchDialogPrivate;

// The search over all conversations: a field and the messages that match, each with its
// conversation, time and the matched words. Activating one (double click, Enter) asks for
// that conversation to be opened at that message.
class SearchDialog : public QDialog {
    Q_OBJECT

public:
    using Search = std::function<QList<SearchHit>(const QString& text)>;
    // How a conversation is named in the list (its remarks, say); the ID when empty.
    using PeerName = std::function<QString(const QString& peer)>;

    explicit SearchDialog(Search search, PeerName name, QWidget* parent = nullptr);
    ~SearchDialog() override;

    // Runs the search for this text now (as typing it does after a pause).
    void searchFor(const QString& text);
    int resultCount() const;
    // A hit's snippet as rich text: escaped, the matched words in bold.
    static QString snippetHtml(const QString& snippet);

signals:
    void hitActivated(const QString& peer, int position, const QString& text);

private:
    std::unique_ptr<SearchDialogPrivate> d;
};
