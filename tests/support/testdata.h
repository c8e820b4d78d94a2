#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <initializer_list>

// Small helpers that several tests build their data and check their files with.

// The bytes of a list of values, e.g. bytes({ 0x05, 0x00 }) for a command header.
QByteArray bytes(std::initializer_list<quint8> values);

// The whole literal as bytes, embedded NUL bytes included: B("a\0b") has three bytes.
template<size_t N>
QByteArray B(const char (&text)[N])
{
    return QByteArray(text, int(N - 1));
}

// Printable letters without markup or tags, so that a message of this content travels and
// is stored unchanged; the seed letter makes two contents differ.
QByteArray printableText(int size, char seed = 'a');

// Bytes of every value, the same for the same seed.
QByteArray seededBytes(int size, quint32 seed);

// Writes data as the whole file; false when it cannot be written completely.
bool writeFile(const QString& path, const QByteArray& data);
// The whole file, or empty when it cannot be read.
QByteArray readFile(const QString& path);
