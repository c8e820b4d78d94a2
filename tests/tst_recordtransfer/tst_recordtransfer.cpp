#include "conversation/recordtransfer.h"

#include <QtTest>

// Reassembly of received messages from the record server's replies, without a network.
class TestRecordTransfer : public QObject {
    Q_OBJECT

private slots:
    void declaredLengthsReserveNoMemory_data();
    void declaredLengthsReserveNoMemory();
    void continuedMessageArrivesWhole();
};

namespace {

// A reply as the channel hands it over: status byte, state byte, then the rest.
QByteArray reply(char state, const QByteArray& rest)
{
    QByteArray data;
    data.append(char(1));
    data.append(state);
    data.append(rest);
    return data;
}

QByteArray listOf(int count, qint64 length)
{
    QByteArray list("<MList>");
    for (int i = 0; i < count; ++i) {
        list += "<SRC>42</SRC><TIME>2024/01/02,03:04:05</TIME><LEN>" + QByteArray::number(length)
            + "</LEN>";
    }
    list += "</MList>";
    return list;
}

// Resident memory of this process, in bytes.
qint64 resident()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() < 2 ? -1 : fields.at(1).toLongLong() * 4096;
}

} // namespace

void TestRecordTransfer::declaredLengthsReserveNoMemory_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<qint64>("declared");
    QTest::addColumn<int>("payload");
    // A reply of about a kilobyte announcing many large messages.
    QTest::newRow("many announced, none sent") << 20 << qint64(200) * 1024 * 1024 << 0;
    QTest::newRow("many announced, a few bytes sent") << 20 << qint64(200) * 1024 * 1024 << 100;
    QTest::newRow("one announced at the limit") << 1 << (qint64(1) << 30) << 10;
}

void TestRecordTransfer::declaredLengthsReserveNoMemory()
{
    QFETCH(int, messages);
    QFETCH(qint64, declared);
    QFETCH(int, payload);
    TransferEntry entry;
    entry.peerID = QStringLiteral("42");
    entry.chunked = true;
    const QByteArray data = reply(0, listOf(messages, declared) + QByteArray(payload, 'x'));
    const qint64 before = resident();
    QCOMPARE(RecordTransfer::applyReceiveReply(entry, data, 1, qint64(1) << 30),
        RecordTransfer::ReceiveStep::RequestNext);
    QCOMPARE(entry.messages.size(), messages);
    QCOMPARE(entry.messages.first().content, QByteArray(payload, 'x'));
    // Room for the announced message may be set aside, but only the pages that its bytes
    // fill may be touched, not what was announced.
    const qint64 grown = resident() - before;
    QVERIFY2(grown <= qint64(16) << 20, QByteArray::number(grown));
}

void TestRecordTransfer::continuedMessageArrivesWhole()
{
    // A message cut over several replies ends up whole, however it grows.
    const int length = 3 * 1024 * 1024 + 17;
    QByteArray body(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        body[i] = char(i * 7 + i / 251);
    TransferEntry entry;
    entry.peerID = QStringLiteral("42");
    entry.chunked = true;
    const int first = 1000;
    QByteArray data = reply(0, listOf(1, length) + body.left(first));
    RecordTransfer::ReceiveStep step =
        RecordTransfer::applyReceiveReply(entry, data, 1, qint64(1) << 30);
    for (int at = first; at < length && step == RecordTransfer::ReceiveStep::RequestNext;) {
        const int n = qMin(Conversation::MaxChunkSize, length - at);
        data = reply(at + n == length ? 3 : 0, body.mid(at, n));
        step = RecordTransfer::applyReceiveReply(entry, data, 1, qint64(1) << 30);
        at += n;
    }
    QCOMPARE(step, RecordTransfer::ReceiveStep::Finished);
    QCOMPARE(entry.messages.size(), 1);
    QVERIFY(entry.messages.first().content == body);
}

QTEST_GUILESS_MAIN(TestRecordTransfer)
#include "tst_recordtransfer.moc"
