#pragma once

#include "ui/chatlogic/friendmerge.h"

#include <QAbstractListModel>
#include <QBrush>

#include <memory>

class FriendListModelPrivate;

// The name a person is shown by wherever they are named (tabs, titles, message headers,
// notes): the user's remark for them with its white space collapsed, or the account ID when
// there is none (or only white space).
QString peerDisplayName(const QString& ID, const QString& remarks);

// The friend list as the view shows it: row 0 is the user, then one row per friend in the
// order of the friend map (by ID). Updates touch only the rows that change, so a view keeps
// its selection, current row and scroll position across the periodic refreshes.
class FriendListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IDRole = Qt::UserRole + 1, // QString
        StateRole, // int, the state as shown (offline while the server is lost)
        RemarksRole, // QString, empty for the user's own row and for friends without any
        IconPathRole, // QString, the resource path of the state's icon
        OwnRole, // bool, the user's own row
        NameRole, // QString, peerDisplayName(): the remark, or the ID
        UnreadRole, // int, messages received and not read yet
    };
    // The icon of a state; own: the user's own row.
    using IconPathFunction = QString (*)(int state, bool own);

    explicit FriendListModel(IconPathFunction iconPath, QObject* parent = nullptr);
    ~FriendListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setOwn(const QString& ID, int state);
    // Brings the friend rows in step with the map: rows of IDs that left are removed, new
    // ones inserted in place, and only rows whose state or remarks changed are announced.
    void setFriends(const FriendMap& friends);
    // While the server is lost nobody's state is known: everyone is shown offline, the text
    // drawn with the greyed brush.
    void setLost(bool lost, const QBrush& greyed = QBrush());
    bool isLost() const;

    // Messages from the ID not read yet (kept for IDs not listed too, for when they are).
    void setUnread(const QString& ID, int count);
    int unread(const QString& ID) const;

    // The row of an ID (the own row included), -1 when it is not listed.
    int rowOf(const QString& ID) const;
    bool isListed(const QString& ID) const { return rowOf(ID) >= 0; }
    QString idAt(int row) const;
    QModelIndex indexOf(const QString& ID) const;
    // "Bob(42)" for a friend with remarks, the ID otherwise; empty when not listed.
    QString displayText(const QString& ID) const;
    // peerDisplayName() with the remark the list holds; the ID when not listed.
    QString displayName(const QString& ID) const;
    // The icon path of the shown state; empty when not listed.
    QString iconPath(const QString& ID) const;

private:
    std::unique_ptr<FriendListModelPrivate> d;
};
