#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

class NotificationPrivate;

// A queue of notes that need the user's attention. Notes about the same thing (same type and
// source account) are merged into the note already held: it keeps its ID, its count grows by
// the newcomer's count and the newcomer's ID becomes another name for it, so removing either
// ID removes the merged note as a whole.
class Notification : public QObject {
    Q_OBJECT
public:
    enum NoteType { FriendRequest = 1, FriendRemoved = 2, NewMessage = 3, FriendDeclined = 4 };

    struct Note {
        int type = 0;
        QDateTime time; // null for friend notes
        QString sourceID;
        // How the user knows the source (the friend's remark); empty: by the ID.
        QString sourceName;
        QString destinationID;
        int ID = 0;
        int count = 1; // how many notes were merged into this one

        bool isNull() const { return ID == 0; }
        QString sourceDisplay() const { return sourceName.isEmpty() ? sourceID : sourceName; }
    };

    explicit Notification(QObject* parent = nullptr);
    ~Notification() override;

    // Adds a copy, or merges it into the held note of the same type and source. Returns the
    // ID under which the note is held (the older note's ID after a merge); a note with ID 0
    // or with an ID this queue already knows is ignored and 0 is returned.
    int addNote(const Note& note);
    // Removes the note that holds this ID (as its own or as a merged one), if any.
    void removeNote(int ID);
    // The held note for this ID; an empty note (type 0, ID 0) when there is none.
    Note getNote(int ID) const;
    // The IDs that were merged into the held note with this ID (its own ID first).
    QList<int> mergedIDs(int ID) const;
    QList<Note> allNotes() const;
    int noteCount() const;
    void clearNotes();

    // A fresh note ID from a counter shared by the whole run: an ID is never handed out twice,
    // so a note can never be mistaken for an older one that a pop-up still holds.
    static int newNoteID();

signals:
    void newNote(); // a note that was not merged into another
    void noteRemoved(); // one note, or all of them, left the queue
    void countChanged(int count);

private:
    NotificationPrivate* d;
};

Q_DECLARE_METATYPE(Notification::Note)
