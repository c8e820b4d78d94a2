/*
 * Checks three Protocol functions without a server: whether an ID fits its field of eight
 * characters, where the text in a byte field ends, and whether a reply holds a complete new
 * session. Each check has a table function of the same name, and QtTest runs the check once per
 * row.
 */
#include "protocol/protocol.h"

#include <QtTest>

// The protocol's shared rules, against literal values.
class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    void idField_data();
    void idField();
    void textUpToNul_data();
    void textUpToNul();
    void newSession_data();
    void newSession();
};

void TestProtocol::idField_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("fits");
    QTest::newRow("empty: eight NULs name nobody") << QString() << false;
    QTest::newRow("one digit") << QStringLiteral("7") << true;
    QTest::newRow("eight digits") << QStringLiteral("12345678") << true;
    QTest::newRow("nine digits: would be cut") << QStringLiteral("123456789") << false;
    QTest::newRow("Latin-1 letter") << QStringLiteral("caf\u00e9") << true;
    // The euro sign has no Latin-1 code, so this ID fails despite being only two characters long.
    QTest::newRow("outside Latin-1: would be mangled") << QStringLiteral("\u20ac1") << false;
}

void TestProtocol::idField()
{
    QFETCH(QString, id);
    // QTEST compares the result with the current row's value in the named column.
    QTEST(Protocol::fitsIDField(id), "fits");
}

void TestProtocol::textUpToNul_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("no NUL") << QByteArray("abc") << QStringLiteral("abc");
    // The explicit length keeps the bytes after the NUL, where a plain C string would end.
    QTest::newRow("NUL in the middle") << QByteArray("ab\0cd", 5) << QStringLiteral("ab");
    QTest::newRow("NUL first") << QByteArray("\0x", 2) << QString();
    QTest::newRow("UTF-8") << QByteArray("\xc3\xa9\0", 3) << QStringLiteral("\u00e9");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestProtocol::textUpToNul()
{
    QFETCH(QByteArray, value);
    QTEST(Protocol::textUpToNul(value), "text");
}

void TestProtocol::newSession_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("whole");
    const QByteArray id("IIIIIIIIIIIIIIII");
    const QByteArray key("KKKKKKKKKKKKKKKK");
    QTest::newRow("ID only") << id << false;
    // ID and key take 16 bytes each, so 32 are needed: this row has 17, the next 31.
    QTest::newRow("key cut to one byte") << id + key.left(1) << false;
    QTest::newRow("key one byte short") << id + key.left(15) << false;
    QTest::newRow("whole") << id + key << true;
    QTest::newRow("whole with more after it") << id + key + "more" << true;
}

// A reset reply replaces the session only with a whole ID and a whole key.
void TestProtocol::newSession()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, whole);
    // Both outputs start with old values, so a refused reply that overwrote even one of them would
    // show.
    QByteArray id("old id"), key("old key");
    QCOMPARE(Protocol::readNewSession(reply, &id, &key), whole);
    QCOMPARE(id, whole ? QByteArray("IIIIIIIIIIIIIIII") : QByteArray("old id"));
    QCOMPARE(key, whole ? QByteArray("KKKKKKKKKKKKKKKK") : QByteArray("old key"));
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
