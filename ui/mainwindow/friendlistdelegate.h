#pragma once

#include <QStyledItemDelegate>

// Draws a friend-list row as usual, with the number of unread messages (the model's
// FriendListModel::UnreadRole) as a badge at its right end; the text gives way to the badge.
class FriendListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override;

    // Where the badge of a row with this count goes in a row of this rectangle (empty for
    // no count).
    static QRect badgeRect(const QRect& row, const QFontMetrics& metrics, int count);
    static QString badgeText(int count);
};
