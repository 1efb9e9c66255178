/*
 * Tests the activity log and error file helpers against files in a temporary folder. Before each
 * test, init points ProgramFolder at that folder and deletes the log there, so ActivityLogFileName
 * resolves inside it and each test starts with no log. Data rows pin how SplitLogMessage breaks
 * long messages, and fixed dates pin FormatLogTimeStamp. The remaining tests read back the bytes
 * that LogActivity and WriteErrorFile leave on disk, including when a link or control characters
 * stand in the way.
 */
#include "ActivityLog.h"
#include "ProcessStart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestActivityLog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void splitting_data();
    void splitting();
    void timeStamp();
    void writesLinesWithOneStamp();
    void unwritableLogIsSilent();
    void errorFile();
    void errorFileNeverFollowsALink_data();
    void errorFileNeverFollowsALink();
    void outsideTextsKeepOneLinePerStamp();

private:
    QByteArray logBytes() const;
    // One object runs every slot, so all tests share this folder; init deleting the log is what
    // keeps one test's lines out of the next.
    QTemporaryDir dir_;
};

void TestActivityLog::init()
{
    QVERIFY(dir_.isValid());
    // This must come before the remove below, since ActivityLogFileName is built from
    // ProgramFolder.
    ProgramFolder = dir_.path() + QLatin1Char('/');
    QFile::remove(ActivityLogFileName());
}

QByteArray TestActivityLog::logBytes() const
{
    QFile f(ActivityLogFileName());
    // A missing log reads as empty, so a test that expects nothing written needs no extra
    // existence check.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestActivityLog::splitting_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("lines");

    const QString fifty(50, QLatin1Char('a'));
    QTest::addRow("50 characters, one line") << fifty << QStringList{fifty};
    QTest::addRow("empty message") << QString() << QStringList{QString()};

    // 60 characters, first blank at or after 50 is character 52.
    const QString sixty = QString(51, QLatin1Char('b')) + QLatin1Char(' ') + QString(8, QLatin1Char('c'));
    // The blank at position 52 is dropped, and the continuation line starts with two blanks of
    // indent.
    QTest::addRow("split at 52") << sixty
                                 << QStringList{QString(51, QLatin1Char('b')),
                                                QStringLiteral("  ") + QString(8, QLatin1Char('c'))};

    // 120 characters with no blank after position 40: one line.
    const QString long120 = QString(39, QLatin1Char('d')) + QLatin1Char(' ') + QString(80, QLatin1Char('e'));
    // The only blank sits before position 50, so the message stays one 120-character line rather
    // than being cut mid-word.
    QTest::addRow("no blank after 40") << long120 << QStringList{long120};

    // Leading blanks stay on the first line; no empty continuation at the end.
    const QString leading = QStringLiteral("   ") + QString(47, QLatin1Char('f')) + QStringLiteral(" g   ");
    // Three blanks and 47 'f' fill 50 characters, so the blank at position 51 splits; the trailing
    // blanks after 'g' are trimmed from the continuation.
    QTest::addRow("leading blanks, trailing blanks")
        << leading << QStringList{QStringLiteral("   ") + QString(47, QLatin1Char('f')), QStringLiteral("  g")};

    const QString words = QStringLiteral("Unable to access the FTP folder [/kelta32/site]. ") +
                          QStringLiteral("Access denied by the server for this user and this folder");
    // The prefix up to the blank after "[/kelta32/site]." is 49 characters, so "Access" still
    // joins line one and the split falls on the blank after it.
    QTest::addRow("split after a word")
        << words
        << QStringList{QStringLiteral("Unable to access the FTP folder [/kelta32/site]. Access"),
                       QStringLiteral("  denied by the server for this user and this folder")};

    // Only the blank splits or is trimmed: a tab or another control character is part of a word.
    const QString tabbed = QString(50, QLatin1Char('h')) + QLatin1Char('\t') + QString(5, QLatin1Char('i')) +
                           QLatin1Char(' ') + QStringLiteral("\x01j");
    // The tab at position 51 leaves the line whole, and the first plain blank, at position 57, is
    // where it splits.
    QTest::addRow("tab is not a split point")
        << tabbed
        << QStringList{QString(50, QLatin1Char('h')) + QLatin1Char('\t') + QString(5, QLatin1Char('i')),
                       QStringLiteral("  \x01j")};
    const QString tabEnd = QString(49, QLatin1Char('k')) + QStringLiteral(" \tl m");
    // The blank at position 50 splits and the tab leads the continuation untrimmed; "l m" is not
    // split again.
    QTest::addRow("tab is not trimmed") << tabEnd
                                        << QStringList{QString(49, QLatin1Char('k')), QStringLiteral("  \tl m")};

    // Characters, not bytes or UTF-16 units: 49 wide characters then a blank.
    const QString wide = QString(49, QChar(0x00E9)) + QStringLiteral("\U0001F600 x");
    QTest::addRow("counts characters") << wide
                                       << QStringList{QString(49, QChar(0x00E9)) + QStringLiteral("\U0001F600"),
                                                      QStringLiteral("  x")};
}

void TestActivityLog::splitting()
{
    QFETCH(QString, message);
    QFETCH(QStringList, lines);
    QCOMPARE(SplitLogMessage(message), lines);
}

void TestActivityLog::timeStamp()
{
    const QDateTime afternoon(QDate(2012, 3, 7), QTime(15, 4, 5));
    // The second argument separates date parts and the third separates time parts; the month comes
    // first and 15:04 becomes 03:04 PM.
    QCOMPARE(FormatLogTimeStamp(afternoon, QStringLiteral("/"), QStringLiteral(":")),
             QStringLiteral("03/07/2012 03:04:05 PM"));
    QCOMPARE(FormatLogTimeStamp(afternoon, QStringLiteral("."), QStringLiteral(":")),
             QStringLiteral("03.07.2012 03:04:05 PM"));
    const QDateTime midnight(QDate(2026, 12, 31), QTime(0, 0, 0));
    // Hour 0 is written as 12 AM, and at 597 hour 12 stays 12 PM.
    QCOMPARE(FormatLogTimeStamp(midnight, QStringLiteral("/"), QStringLiteral(":")),
             QStringLiteral("12/31/2026 12:00:00 AM"));
    const QDateTime noon(QDate(2026, 1, 2), QTime(12, 30, 59));
    QCOMPARE(FormatLogTimeStamp(noon, QStringLiteral("-"), QStringLiteral(".")),
             QStringLiteral("01-02-2026 12.30.59 PM"));
}

void TestActivityLog::writesLinesWithOneStamp()
{
    QVERIFY(!QFile::exists(ActivityLogFileName()));
    // An empty message still writes one stamped line with nothing after ": ".
    LogActivity(QString());
    LogActivity(QString(51, QLatin1Char('b')) + QLatin1Char(' ') + QString(8, QLatin1Char('c')));
    const QList<QByteArray> lines = logBytes().split('\n');
    QCOMPARE(lines.size(), 4); // three lines and the empty rest after the last line end
    QVERIFY(lines.last().isEmpty());
    // \D accepts any separator, so the match does not depend on the machine's date or time
    // separator.
    const QRegularExpression stamp(QStringLiteral("^\\d\\d\\D\\d\\d\\D\\d{4} \\d\\d\\D\\d\\d\\D\\d\\d (AM|PM): "));
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(lines[i].endsWith('\r'), lines[i].constData());
        QVERIFY2(stamp.match(QString::fromLatin1(lines[i])).hasMatch(), lines[i].constData());
    }
    QCOMPARE(lines[0].mid(lines[0].indexOf(": ") + 2), QByteArray("\r"));
    // Both halves of the split 60-character message carry the identical stamp text.
    QCOMPARE(lines[1].left(lines[1].indexOf(": ")), lines[2].left(lines[2].indexOf(": ")));
    QVERIFY(lines[2].endsWith(": " + QByteArray("  cccccccc\r")));
}

void TestActivityLog::unwritableLogIsSilent()
{
    ProgramFolder = dir_.path() + QStringLiteral("/no/such/folder/");
    // Writing to a folder that does not exist raises nothing and creates no file or folder.
    LogActivity(QStringLiteral("lost"));
    QVERIFY(!QFile::exists(ActivityLogFileName()));
}

void TestActivityLog::errorFile()
{
    const QString path = dir_.filePath(QStringLiteral("TARNWELD.ERR"));
    // With true, the message also goes to the log with an "ERROR: " prefix; with false (630) it
    // does not.
    QVERIFY(WriteErrorFile(path, QStringLiteral("Unable to connect to the Internet"), true));
    QVERIFY(WriteErrorFile(path, QStringLiteral("Missing FTP control parameters"), false));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Only the second message remains, so each call replaces the file's content rather than
    // appending.
    QCOMPARE(f.readAll(), QByteArray("Missing FTP control parameters\r\n"));
    const QByteArray log = logBytes();
    QVERIFY(log.contains(": ERROR: Unable to connect to the Internet\r\n"));
    QVERIFY(!log.contains("Missing FTP"));
    // A missing folder gives false.
    QVERIFY(!WriteErrorFile(dir_.filePath(QStringLiteral("missing/TARNWELD.ERR")), QStringLiteral("x"), false));
}

void TestActivityLog::errorFileNeverFollowsALink_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("dangling link") << false;
}

// A user of the host plants TARNWELD.ERR as a link in the upgrade folder:
// the file the link names is neither written nor created, and the link
// gives way to the error file, readable by the host.
void TestActivityLog::errorFileNeverFollowsALink()
{
#ifdef Q_OS_WIN
    QSKIP("POSIX links and modes: Qt's links on Windows are shell shortcuts, which Windows does not follow");
#endif
    QFETCH(bool, targetExists);
    const QString upgrade = dir_.filePath(QStringLiteral("upgrade"));
    QVERIFY(QDir().mkpath(upgrade));
    const QString victim = dir_.filePath(QStringLiteral("victim"));
    QFile::remove(victim);
    if (targetExists) {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep\n");
    }
    const QString path = upgrade + QStringLiteral("/TARNWELD.ERR");
    QFile::remove(path);
    QVERIFY(QFile::link(victim, path));

    QVERIFY(WriteErrorFile(path, QStringLiteral("Unable to connect to the Internet"), false));

    // The link itself is replaced by a regular file holding the message.
    QVERIFY(!QFileInfo(path).isSymLink());
    QFile err(path);
    QVERIFY(err.open(QIODevice::ReadOnly));
    QCOMPARE(err.readAll(), QByteArray("Unable to connect to the Internet\r\n"));
    // The error file is readable by group and others but writable only by its owner.
    QCOMPARE(int(err.permissions()),
             int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser |
                 QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QCOMPARE(QFileInfo::exists(victim), targetExists);
    if (targetExists) {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep\n"));
    }
    // No temporary or backup file is left beside the error file.
    QCOMPARE(QDir(upgrade).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"TARNWELD.ERR"});
}

void TestActivityLog::outsideTextsKeepOneLinePerStamp()
{
    // A server's message or a libpq error can hold line ends, tabs or other
    // control characters; each reaches the files as a blank.
    const QString outside = QStringLiteral("could not connect\r\n\tIs the server running\x1b[2J?\x7f\0end");
    LogActivity(QStringLiteral("Warning: ") + outside);
    const QString path = dir_.filePath(QStringLiteral("TARNWELD.ERR"));
    QVERIFY(WriteErrorFile(path, outside, true));
    const QRegularExpression stamp(QStringLiteral("^\\d\\d\\D\\d\\d\\D\\d{4} \\d\\d\\D\\d\\d\\D\\d\\d (AM|PM): "));
    const QList<QByteArray> lines = logBytes().split('\n');
    QVERIFY(lines.size() >= 3);
    QVERIFY(lines.last().isEmpty());
    // The last element is the empty rest after the final line end, so it is skipped.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QVERIFY2(lines[i].endsWith('\r'), lines[i].constData());
        QVERIFY2(stamp.match(QString::fromLatin1(lines[i])).hasMatch(), lines[i].constData());
        const QByteArray body = lines[i].chopped(1);
        // The cast keeps bytes at or above 0x80 from reading as negative; only bytes below 0x20
        // and 0x7f are rejected.
        for (const char c : body)
            QVERIFY2(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, lines[i].toHex().constData());
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray err = f.readAll();
    // Each of \r, \n and \t becomes one blank (three in a row), and so do the escape, 0x7f and the
    // embedded null.
    QCOMPARE(err, QByteArray("could not connect   Is the server running [2J? ") + QByteArray(1, ' ') + "end\r\n");
}

// The tests need no window, so a GUI-less application object is enough.
QTEST_GUILESS_MAIN(TestActivityLog)
#include "tst_activitylog.moc"
