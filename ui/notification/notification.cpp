/*
 * Keeps a list of held notes, each with the IDs it answers to, and merges newcomers by type and
 * source. Lookups by ID go through indexOf(), which also finds merged IDs, so any of them reaches
 * the same entry. Signals are emitted after the list has changed, so receivers see the new state.
 */
#include "ui/notification/notification.h"

#include "ui/notification/notification_p.h"

namespace {
int lastNoteID = 0; // shared by every queue of the run: IDs are never handed out twice
}

int NotificationPrivate::indexOf(int ID) const
{
    // 0 marks a null note, so it never matches an entry.
    if (ID == 0)
        return -1;
    for (int i = 0; i < notes.size(); ++i) {
        if (notes.at(i).ids.contains(ID))
            return i;
    }
    return -1;
}

int NotificationPrivate::indexOf(int type, const QString& sourceID) const
{
    for (int i = 0; i < notes.size(); ++i) {
        const Notification::Note& n = notes.at(i).note;
        if (n.type == type && n.sourceID == sourceID)
            return i;
    }
    return -1;
}

Notification::Notification(QObject* parent)
    : QObject(parent)
    , d(new NotificationPrivate)
{
    // As a QObject child, d is deleted together with this queue.
    d->setParent(this);
}

Notification::~Notification() = default;

int Notification::addNote(const Note& note)
{
    if (note.ID == 0 || d->indexOf(note.ID) >= 0)
        return 0;
    // A caller may have made its own IDs: keep the counter ahead of them.
    if (note.ID > lastNoteID)
        lastNoteID = note.ID;
    const int same = d->indexOf(note.type, note.sourceID);
    if (same >= 0) {
        NotificationPrivate::Held& held = d->notes[same];
        // A count below 1 still stands for one note: 2 held plus a newcomer with 0 gives 3. The
        // later valid time wins, and no signal is emitted because the number of entries stays the
        // same.
        held.note.count += qMax(1, note.count);
        if (note.time.isValid() && (!held.note.time.isValid() || note.time > held.note.time))
            held.note.time = note.time;
        held.ids.append(note.ID);
        return held.note.ID;
    }
    NotificationPrivate::Held held;
    held.note = note;
    held.note.count = qMax(1, note.count);
    held.ids.append(note.ID);
    d->notes.append(held);
    emit newNote();
    emit countChanged(d->notes.size());
    return note.ID;
}

void Notification::removeNote(int ID)
{
    const int i = d->indexOf(ID);
    if (i < 0)
        return;
    d->notes.removeAt(i);
    emit noteRemoved();
    emit countChanged(d->notes.size());
}

Notification::Note Notification::getNote(int ID) const
{
    const int i = d->indexOf(ID);
    return i < 0 ? Note() : d->notes.at(i).note;
}

QList<int> Notification::mergedIDs(int ID) const
{
    const int i = d->indexOf(ID);
    return i < 0 ? QList<int>() : d->notes.at(i).ids;
}

QList<Notification::Note> Notification::allNotes() const
{
    QList<Note> list;
    list.reserve(d->notes.size());
    for (const NotificationPrivate::Held& held : qAsConst(d->notes))
        list.append(held.note);
    return list;
}

int Notification::noteCount() const
{
    return d->notes.size();
}

void Notification::clearNotes()
{
    // An empty queue emits nothing; otherwise one noteRemoved() covers all the notes. The ID
    // counter is not reset.
    if (d->notes.isEmpty())
        return;
    d->notes.clear();
    emit noteRemoved();
    emit countChanged(0);
}

int Notification::newNoteID()
{
    return ++lastNoteID;
}
