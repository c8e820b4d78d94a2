#pragma once

#include "ui/notification/notification.h"

#include <QList>
#include <QObject>

class NotificationPrivate : public QObject {
    Q_OBJECT
public:
    struct Held {
        Notification::Note note;
        QList<int> ids; // the note's own ID first, then the IDs merged into it
    };

    int indexOf(int ID) const;
    int indexOf(int type, const QString& sourceID) const;

    QList<Held> notes;
};
