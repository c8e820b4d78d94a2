/*
 * Builds repeatable test content and reads or writes whole files; both generators depend only on
 * their arguments.
 */
#include "testdata.h"

#include <QFile>
#include <QRandomGenerator>

QByteArray bytes(std::initializer_list<quint8> values)
{
    QByteArray out;
    out.reserve(int(values.size()));
    for (quint8 v : values)
        out.append(char(v));
    return out;
}

QByteArray printableText(int size, char seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // As 7 and 26 share no factor, 26 steps visit 26 different letters, and i / 26 shifts the next
    // run by one: from 'a', i = 0, 1, 2 give a, h, o and i = 26 gives b.
    for (int i = 0; i < size; ++i)
        out[i] = char(seed + (i * 7 + i / 26) % 26);
    return out;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray seededBytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (int i = 0; i < size; ++i)
        out[i] = char(generator.generate() & 0xFF);
    return out;
}
