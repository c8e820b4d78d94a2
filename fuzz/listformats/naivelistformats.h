#pragma once

// A literal, step-by-step transcription of the list readers with plain QByteArray::indexOf
// searches and none of the remembered searches of protocol/listformats.cpp. It is slow on
// purpose (several searches per element may scan to the end of the data) and serves as the
// reference in the differential fuzzer and as the baseline in the benchmark. It applies the
// same cap on copied text, so results must match byte for byte.

#include "protocol/listformats.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace NaiveListFormats {

inline qint64 copyBudget(const QByteArray& data)
{
    return 2 * qint64(data.size()) + (1 << 20);
}

template<typename Append>
void readIDList(const QByteArray& data, const QByteArray& listType, bool record, Append append)
{
    const QByteArray openTag = listType.isEmpty()
        ? QByteArrayLiteral("<IDList>")
        : QByteArrayLiteral("<IDList t=") + listType + '>';
    const int start = data.indexOf(openTag);
    if (start < 0)
        return;
    const int end = record ? data.indexOf("</IDList>") : data.indexOf("</IDList>", start);
    if (record ? end <= 16 : end < 0)
        return;
    const qint64 budget = copyBudget(data);
    qint64 copied = 0;
    int from = start + 1;
    for (;;) {
        const int open = data.indexOf("<ID", from);
        from = open + 1;
        const int gt = data.indexOf('>', open + 1);
        const int close = data.indexOf("</ID>", gt + 1);
        if (open < 0 || open > end)
            return;
        QByteArray text = close < 0 ? data.mid(gt + 1) : data.mid(gt + 1, close - gt - 1);
        const int nul = text.indexOf('\0');
        if (nul >= 0)
            text.truncate(nul);
        if (copied + text.size() > budget)
            return;
        copied += text.size();
        const QString ID = QString::fromUtf8(text).trimmed();
        int state = 0;
        if (!record) {
            const int s = data.indexOf("s=", open);
            if (s >= 0 && s + 2 < gt)
                state = ((int(uchar(data.at(s + 2))) - 0x30) % 256 + 256) % 256;
        }
        append(ID, state);
    }
}

inline QList<ListFormats::IDListEntry> parseIDList(
    const QByteArray& data, const QByteArray& listType)
{
    QList<ListFormats::IDListEntry> out;
    readIDList(data, listType, false, [&out](const QString& ID, int state) {
        out.append({ ID, state });
    });
    return out;
}

inline QList<QString> parseRecordIDList(const QByteArray& data, const QByteArray& listType)
{
    QList<QString> out;
    readIDList(data, listType, true, [&out](const QString& ID, int) { out.append(ID); });
    return out;
}

inline QList<QByteArray> parseMList(
    const QByteArray& data, const QByteArray& tag, int* blockLength = nullptr)
{
    QList<QByteArray> out;
    const int start = data.indexOf("<MList>");
    const int mend = data.indexOf("</MList>");
    const QByteArray openTag = "<" + tag + ">";
    const QByteArray closeTag = "</" + tag + ">";
    if (start < 0 || mend <= 13) {
        if (blockLength)
            *blockLength = 0;
        return out;
    }
    const qint64 budget = copyBudget(data);
    qint64 copied = 0;
    int a = start;
    int b = start;
    for (;;) {
        a = data.indexOf(openTag, a + 1);
        b = data.indexOf(closeTag, b + 1);
        if (a < 0 || b < 0)
            break;
        const int n = b - a - openTag.size();
        if (n > 0 && copied + n > budget)
            break;
        if (n > 0)
            copied += n;
        out.append(n > 0 ? data.mid(a + openTag.size(), n) : QByteArray());
    }
    if (blockLength)
        *blockLength = mend - start + 9;
    return out;
}

} // namespace NaiveListFormats
