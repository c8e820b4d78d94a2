#pragma once

#include "ui/chatlogic/conversationpager.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QPoint;
class QTextBrowser;
class QTextEdit;
class QTimer;
class QUrl;
struct MessageRecord;
struct UserSessionEntry;

// One open conversation: its message view (the tab's page), its composer and the pager that
// decides which records the view shows. The window places the two widgets (the view in the
// tabs, the composer below the shared formatting bar) and takes them out again; this object
// fills them, follows new and changed records, pages through the history when the view is
// scrolled to an end, shows a found record with its matches marked, and keeps the draft.
class ConversationTab : public QObject {
    Q_OBJECT
public:
    explicit ConversationTab(const QString& peer, QObject* parent = nullptr);
    // The widgets go later, with the events already posted to them.
    ~ConversationTab() override;

    // Shows the history with these options and reads the draft back into the composer.
    void load(UserSessionEntry& entry, const RenderOptions& options);
    // The composer's content as the draft is stored (its HTML).
    QByteArray draft() const;
    // New records at the end; the view follows when it was at the bottom.
    void appendRecords(const QList<MessageRecord>& records);
    // A record whose send state changed.
    void refreshRecord(const MessageRecord& record);
    // To the first (start) or the newest page of the conversation (Ctrl+Home, Ctrl+End).
    void jump(bool start);
    // Shows the record at this index of the pager's records, however far back, with every
    // match of the text in the view marked; returns how many matches the view shows.
    int showRecord(int index, const QString& text);
    void clearMarks();
    // Shows more of a folded record (its "Show more" link was clicked).
    void unfold(int recordID);
    // Renders the view again in the colours of its palette, when they changed.
    void restyle();
    // The friend is named so from now on, in the headers already shown too.
    void setPeerName(const QString& name);

    // The file of the received or sent image under this point of the view's viewport (empty
    // for none, for an emoji, or for anything the view would not load); shownWidth: the
    // width it is drawn at.
    QString imageAt(const QPoint& viewportPos, int* shownWidth = nullptr) const;
    // In a viewer window of its own, at full size.
    void viewImage(const QString& path);
    // A copy wherever the user chooses.
    void saveImage(const QString& path);

    const QString peer;
    QTextBrowser* view = nullptr; // placed in the tab widget
    QTextEdit* composer = nullptr; // placed in the window's composer stack
    // Keeps the close button's room on the tab while the button is elsewhere (the tab bar
    // owns it and deletes it with the tab).
    QPointer<QWidget> tabSpacer;
    ConversationPager pager;
    bool loaded = false; // history shown and draft read back
    bool draftEdited = false; // the composer changed since its draft was last taken

signals:
    void linkClicked(const QUrl& url);
    void edited();

private:
    void onViewScrolled(int value);
    // Draws what the view shows again, keeping the scroll position (or the bottom).
    void rerender();
    // "Today" and "Yesterday" move at midnight: the view is drawn again then.
    void armDayChange();

    QTimer* m_dayChange = nullptr;
    QDate m_shownDay; // the day "Today" meant when the view was drawn
};
