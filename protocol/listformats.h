#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
namespace ListFormats {
struct IDListEntry {
    QString ID;
    int state = 0;
    bool operator==(const IDListEntry& o) const { return ID == o.ID && state == o.state; }
};
struct MListItem {
    QByteArray tag;
    QByteArray value;
};
QByteArray toIDField(const QString& ID);
QByteArray writeIDList(const QList<QString>& IDs);
QByteArray wrapMSG(const QString& text);
QByteArray unwrapMSG(const QByteArray& data, bool* ok = nullptr);
QByteArray writeIDListBlock(const QByteArray& listType, const QList<QString>& IDs);
QByteArray writeIDListBlock(const QByteArray& listType, const QList<IDListEntry>& entries);
QByteArray writeMList(const QList<MListItem>& items);
QList<IDListEntry> parseIDList(const QByteArray& data, const QByteArray& listType);
QList<QByteArray> parseMList(const QByteArray& data, const QByteArray& tag, int* blockLength = nullptr);
QString valueText(const QByteArray& value);
}
