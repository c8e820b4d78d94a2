/*
 * Pins down which strings AccountRules accepts as an account ID and as a password. Qt Test runs
 * validID and validPassword once for each row of the _data function with the matching name, and
 * each row pairs one input with the expected verdict. The rows sit on both sides of the limits:
 * eight and nine digits for an ID, 16 and 17 characters for a password, with the empty string
 * refused for both.
 */
#include "protocol/accountrules.h"

#include <QtTest>

// The client refuses to log in with, and the server refuses to store, anything these
// rules reject; both sides must draw the line in the same place.
class TestAccountRules : public QObject {
    Q_OBJECT
private slots:
    void validID_data();
    void validID();
    void validPassword_data();
    void validPassword();
};

void TestAccountRules::validID_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    QTest::newRow("one digit") << QStringLiteral("0") << true;
    QTest::newRow("eight digits") << QStringLiteral("12345678") << true;
    // An ID is text and not a number, so its zeros count towards the length and do not make it
    // invalid.
    QTest::newRow("leading zeros") << QStringLiteral("00000001") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("nine digits") << QStringLiteral("123456789") << false;
    QTest::newRow("letter") << QStringLiteral("1234a") << false;
    QTest::newRow("sign") << QStringLiteral("-1") << false;
    QTest::newRow("space") << QStringLiteral(" 1") << false;
    // This string has length one and is not empty, unlike the row above that uses QString().
    QTest::newRow("NUL") << QString(QChar(0)) << false;
    // QChar::isDigit() is true for this character, so a rule built on it would wrongly accept the
    // ID. Only 0 to 9 may pass.
    QTest::newRow("Arabic-Indic digit") << QString(QChar(0x0661)) << false;
    QTest::newRow("fullwidth digit") << QString(QChar(0xFF11)) << false;
}

void TestAccountRules::validID()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    QCOMPARE(AccountRules::isValidID(id), valid);
}

void TestAccountRules::validPassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("valid");
    QTest::newRow("one letter") << QStringLiteral("a") << true;
    QTest::newRow("mixed, 16") << QStringLiteral("AbCdEfGh01234567") << true;
    QTest::newRow("digits only") << QStringLiteral("0123456789") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("17 characters") << QStringLiteral("AbCdEfGh012345678") << false;
    QTest::newRow("space") << QStringLiteral("abc def") << false;
    QTest::newRow("punctuation") << QStringLiteral("abc_def") << false;
    // QChar::isLetter() is true here and for the fullwidth letter below; only the ASCII letters
    // may pass.
    QTest::newRow("Latin-1 letter") << QString(QChar(0xE9)) << false;
    QTest::newRow("fullwidth letter") << QString(QChar(0xFF41)) << false;
    // Five characters with the NUL in the middle. Code that stops at the NUL would see a valid
    // "ab".
    QTest::newRow("NUL inside") << QStringLiteral("ab") + QChar(0) + QStringLiteral("cd") << false;
}

void TestAccountRules::validPassword()
{
    QFETCH(QString, password);
    QFETCH(bool, valid);
    QCOMPARE(AccountRules::isValidPassword(password), valid);
}

QTEST_GUILESS_MAIN(TestAccountRules)
#include "tst_accountrules.moc"
