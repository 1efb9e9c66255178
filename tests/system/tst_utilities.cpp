/*
 * Checks the helpers declared in Utilities.h through Qt Test: text and path functions, separator
 * collapsing, substring removal, version captions taken from update file names, file sizes and
 * CRLF text saving, version stamps of built programs, and the single-instance mutex. Each
 * table-driven check has a _data slot that declares named columns and adds rows. Qt Test then runs
 * the matching slot once per row, where QFETCH or QTEST reads that row's columns by those names.
 * The program paths come from the compile-time macros VERSION_PROBE_EXE and MARLOWEN_EXE.
 * fileSizeAndSave changes the process's current folder and sets it back.
 */
#include "Utilities.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestUtilities : public QObject {
    Q_OBJECT

private slots:
    void textFunctions();
    void collapseDoubleSeparators_data();
    void collapseDoubleSeparators();
    void removeAll_data();
    void removeAll();
    void makeVersionCaption_data();
    void makeVersionCaption();
    void fileSizeAndSave();
    void versionOfRealPrograms();
    void singleInstanceMutex();
};

void TestUtilities::textFunctions()
{
    // The expected ending is the platform's own separator, so AddTrailingBackslash appends
    // QDir::separator() and not a fixed backslash.
    const QString sep = QDir::separator();
    QVERIFY(IsDotEntry(QStringLiteral(".")));
    QVERIFY(IsDotEntry(QStringLiteral("..")));
    QVERIFY(!IsDotEntry(QStringLiteral("...")));
    QVERIFY(!IsDotEntry(QString()));

    // An empty path gets no separator at all, and a path already ending in one gets no second one.
    QCOMPARE(AddTrailingBackslash(QString()), QString());
    QCOMPARE(AddTrailingBackslash(QStringLiteral("/srv")), QStringLiteral("/srv") + sep);
    QCOMPARE(AddTrailingBackslash(sep), sep); // a root that already ends in one

    QCOMPARE(LastCharPos(QLatin1Char('.'), QStringLiteral("1.0.0.166")), 6);
    QCOMPARE(LastCharPos(QLatin1Char('.'), QStringLiteral("abc")), 0);
    QCOMPARE(LastCharPos(QLatin1Char('.'), QString()), 0);

    // When the character is missing, TextBeforeChar keeps the whole text and TextAfterChar gives
    // an empty one; with several, both split at the first occurrence.
    QCOMPARE(TextBeforeChar(QStringLiteral("abc"), QLatin1Char('=')), QStringLiteral("abc"));
    QCOMPARE(TextAfterChar(QStringLiteral("abc"), QLatin1Char('=')), QString());
    QCOMPARE(TextBeforeChar(QStringLiteral("a=b=c"), QLatin1Char('=')), QStringLiteral("a"));
    QCOMPARE(TextAfterChar(QStringLiteral("a=b=c"), QLatin1Char('=')), QStringLiteral("b=c"));
    // TextBeforeLastChar splits at the last occurrence and drops it, and keeps the whole text when
    // there is none.
    QCOMPARE(TextBeforeLastChar(QStringLiteral("C:\\Kelta\\Data"), QLatin1Char('\\')), QStringLiteral("C:\\Kelta"));
    QCOMPARE(TextBeforeLastChar(QStringLiteral("abc"), QLatin1Char('\\')), QStringLiteral("abc"));

    QCOMPARE(ReplaceChar(QStringLiteral("a/b/c"), QLatin1Char('/'), QLatin1Char('\\')), QStringLiteral("a\\b\\c"));
    QCOMPARE(ReverseText(QStringLiteral("abc")), QStringLiteral("cba"));
    QCOMPARE(ReverseText(QString()), QString());
    // A character outside the basic plane stays whole.
    QCOMPARE(ReverseText(QStringLiteral("a\U0001F600b")), QStringLiteral("b\U0001F600a"));

    // A path that does not exist comes back unchanged.
    QCOMPARE(GetShortPath(QStringLiteral("/no/such/place")), QStringLiteral("/no/such/place"));
    QCOMPARE(FileNamePart(QStringLiteral("/a/b/120_01.exe")), QStringLiteral("120_01.exe"));
}

void TestUtilities::collapseDoubleSeparators_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addRow("blanks and runs of three") << QStringLiteral(" a///b\\\\\\c ") << QStringLiteral("a/b\\c");
    QTest::addRow("control characters") << QStringLiteral("\t/ftproot//x/\r\n") << QStringLiteral("/ftproot/x/");
    QTest::addRow("long run") << QStringLiteral("//////") << QStringLiteral("/");
    QTest::addRow("mixed stays") << QStringLiteral("/\\/\\") << QStringLiteral("/\\/\\");
    QTest::addRow("empty") << QString() << QString();
}

void TestUtilities::collapseDoubleSeparators()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(CollapseDoubleSeparators(input), expected);
}

void TestUtilities::removeAll_data()
{
    QTest::addColumn<QString>("sub");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addRow("dot") << QStringLiteral(".") << QStringLiteral("1.2") << QStringLiteral("12");
    // Removal repeats until nothing is left: taking "ab" out of "aabb" leaves "ab", which is
    // removed too, giving an empty result.
    QTest::addRow("joined again") << QStringLiteral("ab") << QStringLiteral("aabb") << QString();
    QTest::addRow("none") << QStringLiteral("x") << QStringLiteral("abc") << QStringLiteral("abc");
    // An empty substring leaves the text as it is.
    QTest::addRow("empty sub") << QString() << QStringLiteral("abc") << QStringLiteral("abc");
}

void TestUtilities::removeAll()
{
    QFETCH(QString, sub);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(RemoveAll(sub, text), expected);
}

void TestUtilities::makeVersionCaption_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("caption");
    // The base name, without folder and last extension, must be six characters: "120_05" gives
    // version "1.20" (first character, a dot, then the next two) and patch "05" (the last two),
    // and the caption is built from both.
    QTest::addRow("six") << QStringLiteral("120_05.zip") << QStringLiteral("1.20") << QStringLiteral("05")
                         << QStringLiteral("KELTA VEXO Version 1.20 Patch #05");
    // Only the last extension is cut, so "abcdef.tar" stays ten characters long and all three
    // outputs come back empty.
    QTest::addRow("double extension leaves seven or more")
        << QStringLiteral("/x.y/upgrade/abcdef.tar.gz") << QString() << QString() << QString();
    // The dot in the folder name is not taken as an extension.
    QTest::addRow("folder ignored") << QStringLiteral("/x.y/abcdef") << QStringLiteral("a.bc")
                                    << QStringLiteral("ef") << QStringLiteral("KELTA VEXO Version a.bc Patch #ef");
    QTest::addRow("five") << QStringLiteral("12345.exe") << QString() << QString() << QString();
    QTest::addRow("seven") << QStringLiteral("1234567.exe") << QString() << QString() << QString();
}

void TestUtilities::makeVersionCaption()
{
    QFETCH(QString, fileName);
    // Each output starts non-empty, so the rows expecting empty text prove that MakeVersionCaption
    // clears outputs it cannot fill.
    QString version = QStringLiteral("x");
    QString patch = QStringLiteral("x");
    QString caption = QStringLiteral("x");
    MakeVersionCaption(fileName, version, patch, caption);
    QTEST(version, "version");
    QTEST(patch, "patch");
    QTEST(caption, "caption");
}

void TestUtilities::fileSizeAndSave()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a.txt"));
    // A missing file reports -1, while saving an empty text makes a file of zero bytes.
    QCOMPARE(GetFileSizeByName(path), qint64(-1));
    QVERIFY(SaveTextToFile(path, QString()));
    QCOMPARE(GetFileSizeByName(path), qint64(0));

    // A non-empty text that does not end in a line break gets a CRLF ending.
    QVERIFY(SaveTextToFile(path, QStringLiteral("one")));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("one\r\n"));
    f.close();
    // LF, CRLF and a lone CR each become CRLF, and a text already ending in a line break gets no
    // second one.
    QVERIFY(SaveTextToFile(path, QStringLiteral("a\nb\r\nc\r")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("a\r\nb\r\nc\r\n"));
    f.close();
    // Saving returns false when the target folder does not exist.
    QVERIFY(!SaveTextToFile(dir.filePath(QStringLiteral("missing/a.txt")), QStringLiteral("x")));

    // Sizes beyond 4 GiB come back whole (a sparse file).
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    QFile b(big);
    QVERIFY(b.open(QIODevice::WriteOnly));
    // resize makes a 5 GiB (5,368,709,120-byte) file without writing data, a size that does not
    // fit in 32 bits.
    QVERIFY(b.resize(Q_INT64_C(5) * 1024 * 1024 * 1024));
    b.close();
    QCOMPARE(GetFileSizeByName(big), Q_INT64_C(5) * 1024 * 1024 * 1024);

    // Relative names expand against the current folder.
    const QString old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    // a.txt last held "a\r\nb\r\nc\r\n": three letters plus three CRLF pairs, 9 bytes.
    QCOMPARE(GetFileSizeByName(QStringLiteral("a.txt")), qint64(6 + 3));
    QDir::setCurrent(old);
}

void TestUtilities::versionOfRealPrograms()
{
    // The build number is the whole fourth field of the version text.
    QCOMPARE(GetFileVersionText(QStringLiteral(VERSION_PROBE_EXE)), QStringLiteral("2.3.4.1234"));
    // The whole last field: build 1234, not 123.
    QCOMPARE(GetBuildNumber(QStringLiteral(VERSION_PROBE_EXE)), QStringLiteral("1234"));

    // For the real program only the shape is fixed: four dot-separated fields, with the build
    // number equal to the fourth.
    const QString program = QStringLiteral(MARLOWEN_EXE);
    const QString text = GetFileVersionText(program);
    QCOMPARE(text.split(QLatin1Char('.')).size(), 4);
    QCOMPARE(GetBuildNumber(program), text.section(QLatin1Char('.'), 3));

    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("marlowen.new"));
    // The copy has another name and extension, so the version must come from the file's contents
    // and not its name.
    QVERIFY(QFile::copy(program, copy));
    QCOMPARE(GetFileVersionText(copy), text);

    const QString plain = dir.filePath(QStringLiteral("plain.txt"));
    QVERIFY(SaveTextToFile(plain, QStringLiteral("nothing")));
    // A file without version information gives empty text and an empty build number.
    QCOMPARE(GetFileVersionText(plain), QString());
    QCOMPARE(GetBuildNumber(plain), QString());
}

void TestUtilities::singleInstanceMutex()
{
    // The process id keeps the name apart from other test runs going at the same time.
    const QString name = QStringLiteral("MarlowenUtilitiesTest%1").arg(QCoreApplication::applicationPid());
    QVERIFY(CreateSingleInstanceMutex(name));
    ReleaseSingleInstanceMutex();
    // A second creation after the release succeeds, so the release gives the name back.
    QVERIFY(CreateSingleInstanceMutex(name));
    ReleaseSingleInstanceMutex();
}

QTEST_GUILESS_MAIN(TestUtilities)
#include "tst_utilities.moc"
