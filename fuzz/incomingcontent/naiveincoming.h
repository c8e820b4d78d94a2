#pragma once

// The incoming conversion written the plain way: fresh searches from every position, Qt's
// own SHA-256, no files written. The real conversion caches its searches and writes
// attachments; its text must come out the same, except that each attachment's own folder
// (a unique name of eight characters) is written here as "XXXXXXXX". A block whose length
// does not end at its "</D>" is read as damaged: the notice, then the text after the first
// "</D>" behind the tag.

#include "conversation/messagecontent.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <algorithm>

inline QByteArray naiveToLocalForm(const QByteArray& in, const QString& cache)
{
    // Names longer than 255 bytes lose characters from the end of the stem; an extension of
    // up to 16 characters stays.
    auto shortened = [](const QString& name) -> QString {
        if (QFile::encodeName(name).size() <= 255)
            return name;
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        const QString ext = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
        QString stem = name.left(name.size() - ext.size());
        while (QFile::encodeName(QString(stem + ext)).size() > 255) {
            stem.chop(1);
            if (!stem.isEmpty() && stem.at(stem.size() - 1).isHighSurrogate())
                stem.chop(1);
        }
        return stem + ext;
    };
    auto ref = [&](char kind, const QString& name) -> QByteArray {
        if (cache.isEmpty())
            return QByteArray();
        return QByteArray("<file><type>") + kind + "</type><name>"
            + (cache + QLatin1String("/XXXXXXXX/") + shortened(name)).toUtf8() + "</name></file>";
    };
    auto baseName = [](const QString& name) {
        QString base = name.section(QLatin1Char('/'), -1);
        for (const ushort control : { 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067,
                 0x2068, 0x2069, 0x200E, 0x200F, 0x061C })
            base.remove(QChar(control));
        return base == QLatin1String(".") || base == QLatin1String("..") ? QString() : base;
    };

    QByteArray out;
    int p = 0;
    for (;;) {
        const int t = in.indexOf("<D t=", p);
        if (t < 0)
            break;
        const int g = in.indexOf('>', t);
        if (g < 0)
            break;
        out += in.mid(p, t - p);

        qint64 length = 0;
        bool numeric = false;
        const int l = in.indexOf("l=", t);
        if (l >= 0) {
            const int blank = in.indexOf(' ', l + 2);
            const QByteArray value = blank < 0 ? in.mid(l + 2) : in.mid(l + 2, blank - l - 2);
            const QByteArray digits =
                value.startsWith('-') || value.startsWith('+') ? value.mid(1) : value;
            if (!digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](char c) {
                    return c >= '0' && c <= '9';
                }))
                length = value.toLongLong(&numeric);
            if (!numeric)
                length = 0;
        }
        const bool image = in.at(t + 5) == 'i';
        QString name;
        const int n = in.indexOf("n=", t);
        if (n >= 0 && n < g) {
            const int nul = in.indexOf('\0', n + 2);
            name = QString::fromUtf8(nul < 0 ? in.mid(n + 2) : in.mid(n + 2, nul - n - 2));
        }
        const QByteArray notice = MessageContent::damagedNotice(image, name).toUtf8();
        if (numeric && length == 0 && in.mid(g + 1, 4) != "</D>") {
            const int close = in.indexOf("</D>", g + 1);
            if (close >= 0)
                out += notice;
            p = close >= 0 ? close + 4 : g + 1;
            continue;
        }
        if (length <= 0) {
            if (numeric && length == 0 && !image && !baseName(name).isEmpty())
                out += ref('f', baseName(name));
            p = g + 1;
            if (in.mid(p, 4) == "</D>")
                p += 4;
            continue;
        }
        const qint64 end = g + 1 + length;
        const bool closed = end <= in.size() && in.mid(int(end), 4) == "</D>";
        if (!closed) {
            const int close = in.indexOf("</D>", g + 1);
            if (close >= 0) {
                out += notice;
                p = close + 4;
                continue;
            }
            if (end > in.size()) {
                out += notice;
                p = in.size();
                break;
            }
        }
        const QByteArray data = in.mid(g + 1, int(length));
        if (image)
            out += ref('i',
                QString::fromLatin1(
                    QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
        else if (!baseName(name).isEmpty())
            out += ref('f', baseName(name));
        p = int(end) + (closed ? 4 : 0);
    }
    return out + in.mid(p);
}
