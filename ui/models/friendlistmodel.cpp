/*
 * Feeds a list view with the user's own row followed by one row per friend, and works out names,
 * icons and shown states when the view asks for them. setFriends walks the sorted rows and the
 * friend map side by side and turns the differences into row removals, insertions and change
 * signals. The lost flag lies over the stored states without altering them, so they show again
 * once it is cleared. Unread counts are kept apart from the rows, by ID, and so outlive a friend's
 * row being removed and inserted again.
 */
#include "ui/models/friendlistmodel.h"

#include "ui/chatlogic/biditext.h"

#include <QHash>
#include <QIcon>

#include <algorithm>
#include <vector>

namespace {

struct Row {
    QString ID;
    QString remarks;
    int state = Account::NoState;
};

} // namespace

QString peerDisplayName(const QString& ID, const QString& remarks)
{
    // A remark is the user's own text, but it may come from a pasted peer name: it is kept
    // from reordering what stands around it.
    const QString name = remarks.simplified();
    return name.isEmpty() ? ID : BidiText::isolated(name);
}

class FriendListModelPrivate {
public:
    FriendListModel::IconPathFunction iconPathOf = nullptr;
    Row own;
    std::vector<Row> friends; // sorted by ID, as the friend map
    bool lost = false;
    QBrush greyed;
    QHash<QString, int> unread;
    // One icon per path: building a QIcon per row and refresh cost more than all else the
    // idle client does with a long friend list.
    mutable QHash<QString, QIcon> icons;

    // Row n is friends[n - 1]: with three friends, rows 1 to 3 are valid and 4 gives null. The -1
    // that rowOf returns for an unlisted ID gives null too, which displayName and iconPath count
    // on. The pointer into the vector holds only until setFriends next changes it.
    const Row* rowAt(int row) const
    {
        if (row == 0)
            return &own;
        if (row < 1 || row > int(friends.size()))
            return nullptr;
        return &friends[size_t(row - 1)];
    }
    int shownState(const Row& row) const { return lost ? int(Account::Offline) : row.state; }
    // The own row is told by its address, so pass the stored Row itself: a copy of it would be
    // taken for a friend's.
    QString iconPath(const Row& row) const { return iconPathOf(shownState(row), &row == &own); }
    QIcon icon(const QString& path) const
    {
        auto it = icons.find(path);
        if (it == icons.end())
            it = icons.insert(path, QIcon(path));
        return *it;
    }
};

FriendListModel::FriendListModel(IconPathFunction iconPath, QObject* parent)
    : QAbstractListModel(parent)
    , d(new FriendListModelPrivate)
{
    d->iconPathOf = iconPath;
}

FriendListModel::~FriendListModel() = default;

int FriendListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1 + int(d->friends.size());
}

QVariant FriendListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() != 0)
        return QVariant();
    const Row* row = d->rowAt(index.row());
    if (!row)
        return QVariant();
    const bool own = row == &d->own;
    switch (role) {
    case Qt::DisplayRole: {
        const QString name = peerDisplayName(row->ID, row->remarks);
        // The two-argument arg() fills both places in one pass, so a remark that itself contains
        // %2 is shown as typed.
        return own || name == row->ID ? row->ID : QStringLiteral("%1(%2)").arg(name, row->ID);
    }
    case Qt::ToolTipRole:
        // The name may be anything the user typed: the ID tells who it is.
        return row->ID;
    case Qt::DecorationRole:
        return d->icon(d->iconPath(*row));
    case Qt::ForegroundRole:
        return d->lost && d->greyed.style() != Qt::NoBrush ? QVariant(d->greyed) : QVariant();
    case IDRole:
        return row->ID;
    case StateRole:
        return d->shownState(*row);
    case RemarksRole:
        return row->remarks;
    case IconPathRole:
        return d->iconPath(*row);
    case OwnRole:
        return own;
    case NameRole:
        return peerDisplayName(row->ID, row->remarks);
    case UnreadRole:
        return d->unread.value(row->ID);
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> FriendListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IDRole, "accountID");
    names.insert(StateRole, "state");
    names.insert(RemarksRole, "remarks");
    names.insert(IconPathRole, "iconPath");
    names.insert(OwnRole, "own");
    names.insert(NameRole, "name");
    names.insert(UnreadRole, "unread");
    return names;
}

void FriendListModel::setOwn(const QString& ID, int state)
{
    if (d->own.ID == ID && d->own.state == state)
        return;
    d->own.ID = ID;
    d->own.state = state;
    const QModelIndex first = index(0);
    emit dataChanged(first, first);
}

// Both sides must be sorted by the same string order. With rows 10, 20, 30 and a map of 10, 25,
// 30, row 10 is compared, 20 is removed, 25 is inserted before 30, and 30 is compared.
void FriendListModel::setFriends(const FriendMap& friends)
{
    std::vector<Row>& rows = d->friends;
    // Adjacent changed rows are announced together.
    int changedFirst = -1;
    int changedLast = -1;
    // Must run before rows are removed or inserted, as the noted positions would no longer fit the
    // model afterwards. The + 1 steps over the own row.
    const auto flushChanged = [&] {
        if (changedFirst >= 0)
            emit dataChanged(index(changedFirst + 1), index(changedLast + 1));
        changedFirst = changedLast = -1;
    };

    size_t pos = 0;
    auto it = friends.cbegin();
    while (pos < rows.size() || it != friends.cend()) {
        const bool atEnd = it == friends.cend();
        if (pos < rows.size() && (atEnd || rows[pos].ID < it.key())) {
            // A run of IDs no longer listed.
            flushChanged();
            size_t last = pos;
            while (last + 1 < rows.size() && (atEnd || rows[last + 1].ID < it.key()))
                ++last;
            beginRemoveRows(QModelIndex(), int(pos) + 1, int(last) + 1);
            // The view is told inclusive model rows, the vector takes a half-open range: pos 1 and
            // last 2 mean rows 2 to 3 and erase [1, 3). pos stays, since the next row has moved
            // into its place.
            rows.erase(rows.begin() + std::ptrdiff_t(pos), rows.begin() + std::ptrdiff_t(last) + 1);
            endRemoveRows();
            continue;
        }
        if (pos >= rows.size() || it.key() < rows[pos].ID) {
            // A run of new IDs, before rows[pos] (or at the end).
            flushChanged();
            std::vector<Row> added;
            while (it != friends.cend() && (pos >= rows.size() || it.key() < rows[pos].ID)) {
                added.push_back({ it.key(), it->remarks, it->state });
                ++it;
            }
            // The last row is inclusive: two rows added at pos 1 become model rows 2 and 3.
            beginInsertRows(QModelIndex(), int(pos) + 1, int(pos + added.size()));
            rows.insert(rows.begin() + std::ptrdiff_t(pos), added.begin(), added.end());
            endInsertRows();
            pos += added.size();
            continue;
        }
        Row& row = rows[pos];
        if (row.state != it->state || row.remarks != it->remarks) {
            row.state = it->state;
            row.remarks = it->remarks;
            if (changedFirst < 0)
                changedFirst = int(pos);
            changedLast = int(pos);
        } else {
            // An unchanged row ends the run, so no announced range covers it.
            flushChanged();
        }
        ++pos;
        ++it;
    }
    flushChanged();
}

void FriendListModel::setLost(bool lost, const QBrush& greyed)
{
    // The brush matters only while lost; a different one given with lost false changes nothing on
    // screen.
    if (d->lost == lost && (!lost || d->greyed == greyed))
        return;
    d->lost = lost;
    d->greyed = greyed;
    emit dataChanged(index(0), index(rowCount() - 1),
        { Qt::DecorationRole, Qt::ForegroundRole, StateRole, IconPathRole });
}

void FriendListModel::setUnread(const QString& ID, int count)
{
    // A negative count is taken as 0, and 0 drops the entry, since a missing one reads as 0
    // anyway. An unlisted ID keeps its count but has no row to announce.
    if (ID.isEmpty() || d->unread.value(ID) == qMax(0, count))
        return;
    if (count > 0)
        d->unread.insert(ID, count);
    else
        d->unread.remove(ID);
    const QModelIndex changed = indexOf(ID);
    if (changed.isValid())
        emit dataChanged(changed, changed, { UnreadRole });
}

int FriendListModel::unread(const QString& ID) const
{
    return d->unread.value(ID);
}

bool FriendListModel::isLost() const
{
    return d->lost;
}

int FriendListModel::rowOf(const QString& ID) const
{
    if (ID.isEmpty())
        return -1;
    if (ID == d->own.ID)
        return 0;
    // The binary search needs the order setFriends keeps. It yields the first row not below the
    // ID, which may be another friend's, hence the comparison after it.
    const auto it = std::lower_bound(d->friends.cbegin(), d->friends.cend(), ID,
        [](const Row& row, const QString& key) { return row.ID < key; });
    if (it == d->friends.cend() || it->ID != ID)
        return -1;
    return 1 + int(it - d->friends.cbegin());
}

QString FriendListModel::idAt(int row) const
{
    const Row* r = d->rowAt(row);
    return r ? r->ID : QString();
}

QModelIndex FriendListModel::indexOf(const QString& ID) const
{
    const int row = rowOf(ID);
    return row < 0 ? QModelIndex() : index(row);
}

QString FriendListModel::displayText(const QString& ID) const
{
    const int row = rowOf(ID);
    return row < 0 ? QString() : data(index(row), Qt::DisplayRole).toString();
}

QString FriendListModel::displayName(const QString& ID) const
{
    const Row* row = d->rowAt(rowOf(ID));
    return row ? peerDisplayName(row->ID, row->remarks) : ID;
}

QString FriendListModel::iconPath(const QString& ID) const
{
    const Row* row = d->rowAt(rowOf(ID));
    return row ? d->iconPath(*row) : QString();
}
