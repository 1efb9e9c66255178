// The parser of the replies to a download's reads, fed the bytes a server
// sends in every possible split: whole, one byte at a time, and cut at each
// place of the stream in two.
#include <QtTest>

#include <map>
#include <stdexcept>

#include "OrderedWriter.h"
#include "SftpReplyReader.h"

namespace {

QByteArray be32(quint32 V)
{
    QByteArray b(4, '\0');
    b[0] = char(V >> 24);
    b[1] = char(V >> 16);
    b[2] = char(V >> 8);
    b[3] = char(V);
    return b;
}

QByteArray dataReply(quint32 Id, const QByteArray& Data)
{
    return be32(quint32(9 + Data.size())) + char(103) + be32(Id) + be32(quint32(Data.size())) + Data;
}

QByteArray statusReply(quint32 Id, quint32 Code, const QByteArray& Message)
{
    const QByteArray body = be32(Code) + be32(quint32(Message.size())) + Message + be32(2) + "en";
    return be32(quint32(5 + body.size())) + char(101) + be32(Id) + body;
}

struct Outcome {
    QByteArray file;        // what OnData wrote, at its offsets
    QList<QByteArray> done; // "id:received" or "id:eof", in order
    bool malformed = false;
    bool statusFailed = false;
    QString statusMessage;
    bool writeFailed = false;
    int pendingLeft = 0;
    bool between = true;
};

// Feeds Stream in pieces that end at the offsets in Cuts.
Outcome feed(const QByteArray& Stream, const QList<int>& Cuts, qint64 FailWritesFrom = -1)
{
    SftpReplyReader reader;
    reader.Pending = {{1, 0, 8}, {2, 8, 8}, {3, 16, 8}};
    Outcome o;
    o.file = QByteArray(24, '.');
    reader.OnData = [&](quint64 Offset, const char* Data, uint32_t Count) {
        if (FailWritesFrom >= 0 && qint64(Offset + Count) > FailWritesFrom)
            throw std::runtime_error("disk full");
        o.file.replace(qsizetype(Offset), qsizetype(Count), QByteArray(Data, Count));
    };
    int from = 0;
    for (int cut : Cuts + QList<int>{int(Stream.size())}) {
        reader.Feed(Stream.constData() + from, size_t(cut - from));
        from = cut;
    }
    for (const auto& f : reader.Done)
        o.done << QByteArray::number(f.request.id) + ':' +
                      (f.endOfFile ? QByteArray("eof") : QByteArray::number(f.received));
    o.malformed = reader.Malformed;
    o.statusFailed = reader.StatusFailed;
    o.statusMessage = reader.StatusMessage;
    o.writeFailed = bool(reader.WriteFailure);
    o.pendingLeft = int(reader.Pending.size());
    o.between = reader.BetweenReplies();
    return o;
}

} // namespace

class TestSftpReplyReader : public QObject {
    Q_OBJECT

    // Every case is fed whole, a byte at a time, and cut in two at every
    // offset: the outcome must not depend on how the packets fell.
    static QList<QList<int>> splits(int Size)
    {
        QList<QList<int>> all{{}};
        QList<int> bytes;
        for (int i = 1; i < Size; ++i) {
            bytes << i;
            all << QList<int>{i};
        }
        all << bytes;
        return all;
    }

private slots:
    void replies_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("done");
        QTest::addColumn<int>("pendingLeft");

        QTest::newRow("three in order") << dataReply(1, "AAAAAAAA") + dataReply(2, "BBBBBBBB") +
                                               dataReply(3, "CCCCCCCC")
                                        << QByteArray("AAAAAAAABBBBBBBBCCCCCCCC") << QByteArray("1:8 2:8 3:8") << 0;
        QTest::newRow("out of order") << dataReply(3, "CCCCCCCC") + dataReply(1, "AAAAAAAA")
                                      << QByteArray("AAAAAAAA........CCCCCCCC") << QByteArray("3:8 1:8") << 1;
        QTest::newRow("short reply") << dataReply(1, "AAA") << QByteArray("AAA.....................")
                                     << QByteArray("1:3") << 2;
        QTest::newRow("end of file") << dataReply(1, "AAAAAAAA") + statusReply(2, 1, "End of file")
                                     << QByteArray("AAAAAAAA................") << QByteArray("1:8 2:eof") << 1;
        QTest::newRow("empty data is the end") << dataReply(2, "") << QByteArray(24, '.') << QByteArray("2:eof") << 2;
    }
    void replies()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, done);
        QFETCH(int, pendingLeft);
        for (const QList<int>& cuts : splits(int(stream.size()))) {
            const Outcome o = feed(stream, cuts);
            QVERIFY(!o.malformed && !o.statusFailed && !o.writeFailed);
            QCOMPARE(o.file, file);
            QCOMPARE(o.done.join(' '), done);
            QCOMPARE(o.pendingLeft, pendingLeft);
            QVERIFY(o.between);
        }
    }

    // A reply that does not fit: nothing of it, nor of what follows, is
    // written.
    void malformedReplies_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QByteArray>("file");

        const QByteArray after = dataReply(2, "BBBBBBBB");
        QTest::newRow("request not on its way") << dataReply(9, "AAAAAAAA") + after << QByteArray(24, '.');
        QTest::newRow("more than asked") << dataReply(1, "AAAAAAAAA") + after << QByteArray(24, '.');
        QTest::newRow("length disagrees")
            << be32(100) + char(103) + be32(1) + be32(8) + "AAAAAAAA" + after << QByteArray(24, '.');
        QTest::newRow("handle where data belongs")
            << be32(9) + char(102) + be32(1) + be32(0) + after << QByteArray(24, '.');
        QTest::newRow("status too long") << be32(SftpReplyReader::MaxStatusLength + 1) + char(101) + be32(1) + be32(4)
                                         << QByteArray(24, '.');
        QTest::newRow("status without a code") << be32(5) + char(101) + be32(1) + after << QByteArray(24, '.');
        QTest::newRow("a second reply to one request")
            << dataReply(1, "AAAAAAAA") + dataReply(1, "ZZZZZZZZ") + after << QByteArray("AAAAAAAA................");
    }
    void malformedReplies()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QByteArray, file);
        for (const QList<int>& cuts : splits(int(stream.size()))) {
            const Outcome o = feed(stream, cuts);
            QVERIFY(o.malformed);
            QCOMPARE(o.file, file);
        }
    }

    // A failing status ends the download; the replies after it are still
    // read through to their end, their data dropped, so the session stays in
    // step.
    void failingStatusDropsWhatFollows()
    {
        const QByteArray stream = statusReply(1, 4, "Failure here") + dataReply(2, "BBBBBBBB") + dataReply(3, "CC");
        for (const QList<int>& cuts : splits(int(stream.size()))) {
            const Outcome o = feed(stream, cuts);
            QVERIFY(o.statusFailed);
            QCOMPARE(o.statusMessage, QStringLiteral("Failure here"));
            QCOMPARE(o.file, QByteArray(24, '.'));
            QCOMPARE(o.pendingLeft, 0);
            QVERIFY(o.between && !o.malformed);
        }
    }

    void writeFailureDropsWhatFollows()
    {
        const QByteArray stream = dataReply(1, "AAAAAAAA") + dataReply(2, "BBBBBBBB") + dataReply(3, "CCCCCCCC");
        for (const QList<int>& cuts : splits(int(stream.size()))) {
            const Outcome o = feed(stream, cuts, 10);
            QVERIFY(o.writeFailed);
            QVERIFY(o.file.startsWith("AAAAAAAA"));
            QVERIFY(!o.file.contains('C'));
            QCOMPARE(o.pendingLeft, 0);
            QVERIFY(o.between && !o.malformed);
        }
    }

    // The reader's data through the ordered writer into a file: whatever
    // the order of the replies and wherever the stream stops, the file holds
    // the server's bytes without a gap and End counts exactly them. The
    // last rows are a failing status followed in the same read by data.
    void writtenWithoutAGap_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QByteArray>("written");

        const QByteArray a = dataReply(1, "AAAAAAAA"), b = dataReply(2, "BBBBBBBB"), c = dataReply(3, "CCCCCCCC");
        QTest::newRow("in order") << a + b + c << QByteArray("AAAAAAAABBBBBBBBCCCCCCCC");
        QTest::newRow("last first") << c + b + a << QByteArray("AAAAAAAABBBBBBBBCCCCCCCC");
        QTest::newRow("first missing") << b + c << QByteArray();
        QTest::newRow("middle missing") << c + a << QByteArray("AAAAAAAA");
        QTest::newRow("short first") << dataReply(1, "AAA") + b + c << QByteArray("AAA");
        QTest::newRow("first fails, second follows")
            << statusReply(1, 4, "Failure") + b + c << QByteArray();
        QTest::newRow("second fails after the third")
            << a + c + statusReply(2, 4, "Failure") + dataReply(4, "34567") << QByteArray("AAAAAAAA");
        QTest::newRow("short first, the rest fails")
            << dataReply(1, "AAA") + b + c + statusReply(4, 4, "Failure") << QByteArray("AAA");
    }
    void writtenWithoutAGap()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QByteArray, written);
        for (const QList<int>& cuts : splits(int(stream.size()))) {
            // Fed whole, the stream may also stop anywhere: every prefix too.
            QList<int> stops{int(stream.size())};
            for (int stop = 0; cuts.isEmpty() && stop < stream.size(); ++stop)
                stops << stop;
            for (int stop : stops) {
                QBuffer file;
                QVERIFY(file.open(QIODevice::ReadWrite));
                OrderedWriter writer(file, 0);
                SftpReplyReader reader;
                // The fourth request asks again for the rest of a short first reply.
                reader.Pending = {{1, 0, 8}, {2, 8, 8}, {3, 16, 8}, {4, 3, 5}};
                reader.OnData = [&](quint64 Offset, const char* Data, uint32_t Count) {
                    if (!writer.Take(Offset, Data, Count))
                        throw std::runtime_error("write failed");
                };
                const QByteArray part = stream.left(stop);
                int from = 0;
                for (int cut : cuts + QList<int>{int(part.size())}) {
                    reader.Feed(part.constData() + from, size_t(cut - from));
                    from = cut;
                }
                QVERIFY(!reader.WriteFailure && !reader.Malformed);
                QVERIFY2(written.startsWith(file.data()), file.data().constData());
                QCOMPARE(writer.End(), quint64(file.data().size()));
                if (part.size() == stream.size())
                    QCOMPARE(file.data(), written);
            }
        }
    }

    // Pieces beyond a gap wait in memory and follow once it closes; what
    // lies below the end is not written again.
    void orderedWriterJoinsPieces()
    {
        QBuffer file;
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.write("0123");
        OrderedWriter writer(file, 4);
        QVERIFY(writer.Take(10, "AB", 2));
        QVERIFY(writer.Take(6, "6789", 4));
        QCOMPARE(file.data(), QByteArray("0123"));
        QCOMPARE(writer.Waiting(), quint64(6));
        QVERIFY(writer.Take(2, "xx45", 4)); // its first two bytes are written already
        QCOMPARE(file.data(), QByteArray("0123456789AB"));
        QCOMPARE(writer.End(), quint64(12));
        QCOMPARE(writer.Waiting(), quint64(0));
    }
};

QTEST_APPLESS_MAIN(TestSftpReplyReader)
#include "tst_sftpreplyreader.moc"
