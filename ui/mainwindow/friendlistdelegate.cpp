/*
 * Paints friend-list rows that have unread messages in two passes: the style draws the background
 * and then the icon and text in a shortened rectangle, and a rounded badge with the count fills
 * the space left free. paint() takes the geometry and the text from badgeRect() and badgeText(),
 * so the size always fits the text drawn.
 */
#include "ui/mainwindow/friendlistdelegate.h"

#include "ui/models/friendlistmodel.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

QString FriendListDelegate::badgeText(int count)
{
    // 99 stays "99" and 100 becomes "99+", which bounds the badge's width.
    return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

QRect FriendListDelegate::badgeRect(const QRect& row, const QFontMetrics& metrics, int count)
{
    if (count <= 0)
        return QRect();
    // With a row 24 high, a font height of 16 and a text 8 wide, the height is min(22, 18) = 18
    // and the width max(18, 8 + 9 + 2) = 19; the lower bound keeps the badge from getting narrower
    // than it is high.
    const int height = qMin(row.height() - 2, metrics.height() + 2);
    const int width = qMax(height, metrics.horizontalAdvance(badgeText(count)) + height / 2 + 2);
    // QRect::right() is the last pixel inside, hence the + 1: with right() 199 and width 19 the
    // badge covers 177 to 195 and leaves 4 pixels free.
    return QRect(
        row.right() - 4 - width + 1, row.top() + (row.height() - height) / 2, width, height);
}

void FriendListDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int count = index.data(FriendListModel::UnreadRole).toInt();
    if (count <= 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QFont bold = opt.font;
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    const QRect badge = badgeRect(opt.rect, metrics, count);

    // The row's background over its whole width, its icon and text left of the badge.
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
    QStyleOptionViewItem content = opt;
    content.rect.setRight(badge.left() - 4);
    content.backgroundBrush = Qt::NoBrush;
    // A focus frame would be drawn round the shortened rectangle instead of the row.
    content.state &= ~QStyle::State_HasFocus;
    // The selection was drawn across the row already; the item draws only icon and text.
    const bool selected = content.state & QStyle::State_Selected;
    content.state &= ~QStyle::State_Selected;
    // Without the selected state the style takes the Text colour, so that role gets the
    // highlighted one.
    if (selected)
        content.palette.setColor(QPalette::Text, opt.palette.color(QPalette::HighlightedText));
    style->drawControl(QStyle::CE_ItemViewItem, &content, painter, widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(badge), badge.height() / 2.0, badge.height() / 2.0);
    // The palette's highlight, so the badge suits light and dark desktops alike.
    const QColor fill = selected ? opt.palette.color(QPalette::HighlightedText)
                                 : opt.palette.color(QPalette::Highlight);
    painter->fillPath(pill, fill);
    painter->setPen(selected ? opt.palette.color(QPalette::Highlight)
                             : opt.palette.color(QPalette::HighlightedText));
    painter->setFont(bold);
    painter->drawText(badge, Qt::AlignCenter, badgeText(count));
    painter->restore();
}
