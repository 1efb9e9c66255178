// The folder scanner on local folders: listings into FILES and PATH with
// their attributes, sub-folders, copies with progress and cancel, refused
// names, the location records, and the rules shared by every folder type.

#include "ServerFixtures.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"
#include "FileNameRule.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace transfertest;

// Test class for the folder scanner on local folders. Each test runs in its own
// ProgramFolderScope, created in init and dropped in cleanup. init rebuilds the same source tree
// every time: four plain files at the top (a 3000-byte update, a file with its write bits cleared,
// a dot-file and a file without an extension), plus sub/inner.txt and sub/deeper/last.txt. The
// counts and name lists the tests expect follow from that tree.
class TestScannerLocal : public QObject {
    Q_OBJECT

private:
    // Created in init and reset in cleanup, so the scope lasts exactly one test function.
    std::unique_ptr<ProgramFolderScope> scope;
    // Set in init without a trailing separator; tests append "/name" to it.
    QString source; // a folder to list, below the program folder

    // Lists plain and hidden files but not folders, so a hidden temporary or partial file left
    // behind by a copy would show up. The tests use it to prove that a copy, whether finished,
    // failed or refused, leaves nothing else in the folder.
    QStringList leftovers(const QString& Dir)
    {
        return QDir(Dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Builds a new table named File in the "dbLocal" database with the six columns of a drive or
    // site record, then opens it. The caller holds it through the unique_ptr and closes it at the
    // end of the test.
    std::unique_ptr<tQentTable> locationTable(const QString& File)
    {
        auto t = std::make_unique<tQentTable>();
        t->SetDatabaseName(QStringLiteral("dbLocal"));
        t->SetTableName(File);
        // Builds one field definition. Size is the width of a string column, and 4 for the one
        // integer column.
        auto def = [](const char* Name, tFieldType Type, int Size) {
            tFieldDef d;
            d.Name = QLatin1String(Name);
            d.DataType = Type;
            d.Size = Size;
            return d;
        };
        t->FieldDefs = {def("DRIVE_LETTER", tFieldType::String, 2), def("VOLUME_NAME", tFieldType::String, 40),
                        def("FILE_SYSTEM", tFieldType::String, 20), def("VOLUME_ID", tFieldType::String, 20),
                        def("ROOT_PATH", tFieldType::String, 120),  def("FOLDER_TYPE_ID", tFieldType::Integer, 4)};
        t->CreateTable(false);
        t->Open();
        return t;
    }

private slots:
    // Runs before every test function. It checks that the data module reports no creation error,
    // sets the stall limit, and writes the source tree, so no test sees another's files or
    // settings.
    void init()
    {
        scope = std::make_unique<ProgramFolderScope>();
        QVERIFY2(dm->CreationError().isEmpty(), qPrintable(dm->CreationError()));
        // Set again before each test, so every test starts from the same 60-second limit whatever
        // an earlier one changed.
        Settings.TransferStallSeconds = 60;
        source = ProgramFolder + QStringLiteral("source");
        // 3000 bytes of 'a'. listsFilesWithAttributes compares the size exactly, and the elevated
        // test compares the content.
        QVERIFY(fixtures::WriteFile(source + QStringLiteral("/20260101 1 First.EXE"), QByteArray(3000, 'a')));
        QVERIFY(fixtures::WriteFile(source + QStringLiteral("/readonly.txt"), "r"));
        // Leaves only the owner and other read bits, so no write bit is set on this file.
        QFile::setPermissions(source + QStringLiteral("/readonly.txt"),
                              QFileDevice::ReadOwner | QFileDevice::ReadOther);
        // A dot-file. The local listing still includes it, and its attribute flags come out all
        // zero.
        QVERIFY(fixtures::WriteFile(source + QStringLiteral("/.hidden"), "h"));
        QVERIFY(fixtures::WriteFile(source + QStringLiteral("/noext"), "n"));
        QVERIFY(fixtures::WriteFile(source + QStringLiteral("/sub/inner.txt"), "i"));
        QVERIFY(fixtures::WriteFile(source + QStringLiteral("/sub/deeper/last.txt"), "l"));
    }

    // Destroys the scope after each test, before the next init creates a new one.
    void cleanup() { scope.reset(); }

    // One OpenFolder and one ScanFolder must fire OnFolderChange once and OnFindFile once per
    // plain file, which is 4. The folder "sub" is neither counted nor listed, and no "." or ".."
    // rows appear, unlike the SFTP listing.
    void listsFilesWithAttributes()
    {
        auto s = MakeScanner(ftLocal);
        int folderChanges = 0;
        int found = 0;
        s->OnFolderChange = [&](QObject*) { ++folderChanges; };
        s->OnFindFile = [&](QObject*) { ++found; };
        QVERIFY(s->OpenFolder(source));
        s->ScanFolder(source);
        QCOMPARE(folderChanges, 1);
        QCOMPARE(found, 4);
        QStringList names = FileNames();
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral(".hidden"), QStringLiteral("20260101 1 First.EXE"),
                                     QStringLiteral("noext"), QStringLiteral("readonly.txt")}));
        // Local folders are recorded with the native separator.
        QCOMPARE(PathNames(), QStringList{QDir::toNativeSeparators(source + QLatin1Char('/'))});
        // Local folders carry type 1. The SFTP test expects 0 and the HTTP site test expects 2.
        QCOMPARE(dm->TablePath->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->AsInteger(), 1);
        // PathId() must be the ID of the PATH row the scan just recorded; FILES rows link to it
        // through PATH_ID.
        QCOMPARE(s->PathId(), dm->TablePath->FieldByName(QStringLiteral("ID"))->AsInteger());

        tQentTable* f = dm->TableFiles;
        // Reads the four attribute booleans of the current FILES row in a fixed order, READ_ONLY,
        // HIDDEN, SYSTEM, ARCHIVE. For example, "0001" means that only ARCHIVE is set.
        auto flags = [f] {
            QString out;
            for (const char* name : {"READ_ONLY", "HIDDEN", "SYSTEM", "ARCHIVE"})
                out += f->FieldByName(QLatin1String(name))->AsBoolean() ? QLatin1Char('1') : QLatin1Char('0');
            return out;
        };
        // LocateFile makes the named row current, and the field reads that follow refer to it.
        QVERIFY(LocateFile(QStringLiteral("20260101 1 First.EXE")));
        // The freshly written update carries only the archive flag.
        QCOMPARE(flags(), QStringLiteral("0001"));
        QCOMPARE(f->FieldByName(QStringLiteral("SIZE"))->AsLargeInt(), 3000);
        // EXT keeps the leading dot and the case of the name: ".EXE", not "exe".
        QCOMPARE(f->FieldByName(QStringLiteral("EXT"))->AsString(), QStringLiteral(".EXE"));
        QCOMPARE(f->FieldByName(QStringLiteral("PATH_ID"))->AsInteger(), s->PathId());
        // LAST_MODIFIED must fall on an even second and lie within 2 seconds of the file's real
        // time. A file written at 12:00:03, for instance, passes as 12:00:02 or 12:00:04.
        const QDateTime modified = f->FieldByName(QStringLiteral("LAST_MODIFIED"))->AsDateTime();
        QCOMPARE(modified.time().second() % 2, 0);
        QVERIFY(qAbs(modified.secsTo(QFileInfo(source + QStringLiteral("/20260101 1 First.EXE")).lastModified())) <= 2);
        QVERIFY(!f->FieldByName(QStringLiteral("DATE"))->IsNull());
        QVERIFY(!f->FieldByName(QStringLiteral("CREATED"))->IsNull());
        // A plain file leaves TYPE_ID null; in the SFTP listing, folders get TYPE_ID 1.
        QVERIFY(f->FieldByName(QStringLiteral("TYPE_ID"))->IsNull());
        // Read-only together with archive, and hidden with archive: no flag.
        QVERIFY(LocateFile(QStringLiteral("readonly.txt")));
        QCOMPARE(flags(), QStringLiteral("0000"));
        QVERIFY(LocateFile(QStringLiteral(".hidden")));
        QCOMPARE(flags(), QStringLiteral("0000"));
        QVERIFY(LocateFile(QStringLiteral("noext")));
        // A name without a dot gives an empty EXT.
        QCOMPARE(f->FieldByName(QStringLiteral("EXT"))->AsString(), QString());
    }

    // The lower-case mask "*.exe" must still select the upper-case ".EXE" file, so the match
    // ignores case. ScanFolder alone, without OpenFolder, is enough for a local folder.
    void maskSelectsFiles()
    {
        auto s = MakeScanner(ftLocal);
        s->Mask = QStringLiteral("*.exe");
        s->ScanFolder(source);
        QCOMPARE(FileNames(), QStringList{QStringLiteral("20260101 1 First.EXE")});
    }

    // With ScanSubFolders, each folder of the tree gets a PATH row with native separators and a
    // trailing one. FILES ends up holding only last.txt: every folder's listing empties FILES
    // first, and sub/deeper is listed last.
    void subFoldersEachEmptyTheCatalogue()
    {
        auto s = MakeScanner(ftLocal);
        s->ScanSubFolders = true;
        s->ScanFolder(source);
        QStringList paths = PathNames();
        paths.sort();
        QCOMPARE(paths, (QStringList{QDir::toNativeSeparators(source + QStringLiteral("/")),
                                     QDir::toNativeSeparators(source + QStringLiteral("/sub/")),
                                     QDir::toNativeSeparators(source + QStringLiteral("/sub/deeper/"))}));
        QCOMPARE(FileNames(), QStringList{QStringLiteral("last.txt")});
    }

    // Scanning "sub" and then "SUB" must give one PATH row and the same id, so the path lookup
    // ignores case even where the file system does not.
    void pathRowsIgnoreCase()
    {
        auto s = MakeScanner(ftLocal);
        s->ScanFolder(source + QStringLiteral("/sub"));
        const int id = s->PathId();
        s->ScanFolder(source + QStringLiteral("/SUB"));
        QCOMPARE(s->PathId(), id);
        QCOMPARE(PathNames().size(), 1);
    }

    // On a local folder, OpenFolder succeeds even for a folder that does not exist. The scan then
    // adds no files but still records the PATH row with its trailing separator. Over SFTP,
    // OpenFolder fails in this case.
    void missingFolderStillGetsItsPathRow()
    {
        auto s = MakeScanner(ftLocal);
        QVERIFY(s->OpenFolder(source + QStringLiteral("/none")));
        s->ScanFolder(source + QStringLiteral("/none"));
        QVERIFY(FileNames().isEmpty());
        QCOMPARE(PathNames(), QStringList{QDir::toNativeSeparators(source + QStringLiteral("/none/"))});
    }

    // 5 GiB plus 17 bytes is 5368709137, beyond the 32-bit range, so SIZE must be kept and read as
    // a 64-bit value. Resizing makes a sparse file, so the test never writes 5 GiB of data.
    void largeFilesKeepTheirSize()
    {
        const QString big = ProgramFolder + QStringLiteral("big/huge.bin");
        QDir().mkpath(ProgramFolder + QStringLiteral("big"));
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(5LL * 1024 * 1024 * 1024 + 17)); // sparse
        f.close();
        auto s = MakeScanner(ftLocal);
        s->ScanFolder(ProgramFolder + QStringLiteral("big"));
        QVERIFY(LocateFile(QStringLiteral("huge.bin")));
        QCOMPARE(dm->TableFiles->FieldByName(QStringLiteral("SIZE"))->AsLargeInt(), 5LL * 1024 * 1024 * 1024 + 17);
    }

    // The rows show the rule. An empty path becomes "/". A path that already ends in a separator
    // is kept. Otherwise a backslash is appended when the path holds any backslash, as in
    // "\\\\srv/share", and a slash is appended when it holds none.
    void trailingSeparator_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::addRow("empty") << QString() << QStringLiteral("/");
        QTest::addRow("slash added") << QStringLiteral("/a/b") << QStringLiteral("/a/b/");
        QTest::addRow("slash kept") << QStringLiteral("/a/") << QStringLiteral("/a/");
        QTest::addRow("backslash added") << QStringLiteral("C:\\a") << QStringLiteral("C:\\a\\");
        QTest::addRow("mixed takes backslash") << QStringLiteral("\\\\srv/share") << QStringLiteral("\\\\srv/share\\");
    }

    void trailingSeparator()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // AddTrailingSeparator is static, so no scanner is needed for these rows.
        QCOMPARE(tQentFolderScanner::AddTrailingSeparator(path), expected);
    }

    // The sizes sit around 4 KiB (0, 1, 4096, 4101 and 307203 bytes) so that a copy ending exactly
    // on a buffer boundary, or just past one, is covered. The last two rows repeat two sizes from
    // another file system.
    void copiesWholeFiles_data()
    {
        QTest::addColumn<qint64>("size");
        // The system copies between two files of one file system; from
        // another one (a memory file system here) the program reads and
        // writes itself.
        QTest::addColumn<bool>("elsewhere");
        QTest::addRow("empty") << qint64(0) << false;
        QTest::addRow("one byte") << qint64(1) << false;
        QTest::addRow("exact multiple of the buffer") << qint64(4 * 1024) << false;
        QTest::addRow("a little more") << qint64(4 * 1024 + 5) << false;
        QTest::addRow("a few hundred KiB") << qint64(300 * 1024 + 3) << false;
        QTest::addRow("a little more, from another file system") << qint64(4 * 1024 + 5) << true;
        QTest::addRow("a few hundred KiB, from another file system") << qint64(300 * 1024 + 3) << true;
    }

    // The copy must replace an older target with identical content. A local copy must fire no
    // OnTransfer event. The display must see one busy start and one stop, the byte display, and a
    // total advance equal to the size. Only to.bin may remain, and on POSIX its mode grants only
    // the owner's read and write.
    void copiesWholeFiles()
    {
        QFETCH(qint64, size);
        QFETCH(bool, elsewhere);
        // The temporary folder is made for every row, but only the "elsewhere" rows need it to be
        // valid; elsewhere the rows skip when /dev/shm is missing.
        QTemporaryDir memory(QStringLiteral("/dev/shm/marlowen-copy-XXXXXX"));
        if (elsewhere && !memory.isValid())
            QSKIP("no memory file system at /dev/shm");
        auto s = MakeScanner(ftLocal);
        RecordingDisplay display;
        s->FolderScannerStatusBar = &display;
        bool transferEvent = false;
        s->OnTransfer = [&](QObject*, qint32, qint64) { transferEvent = true; };
        const QString from =
            elsewhere ? memory.filePath(QStringLiteral("from.bin")) : ProgramFolder + QStringLiteral("from.bin");
        const QString to = ProgramFolder + QStringLiteral("updates/to.bin");
        QDir().mkpath(ProgramFolder + QStringLiteral("updates"));
        QVERIFY(fixtures::WritePatternFile(from, size));
        // The older target holds 13 bytes. For the empty row none of them may survive, so the
        // target must not keep a stale tail.
        QVERIFY(fixtures::WriteFile(to, "an older copy"));
        QVERIFY(s->DownloadFile(from, to));
        QCOMPARE(ReadAll(to), ReadAll(from));
        QVERIFY(!transferEvent);
        QCOMPARE(display.BusyStarts, 1);
        QCOMPARE(display.BusyStops, 1);
        QVERIFY(display.BytesShown);
        QCOMPARE(display.Advanced, size);
        // A zero-byte copy may record no count at all, so the last count is read only when there
        // were bytes to copy.
        if (size > 0)
            QCOMPARE(display.Counts.last(), size);
        // After a successful copy, no temporary or hidden file may be left beside the target.
        QCOMPARE(leftovers(ProgramFolder + QStringLiteral("updates")), QStringList{QStringLiteral("to.bin")});
#ifndef Q_OS_WIN
        // What lands in "updates" is the program's alone; a verified installer
        // is made runnable just before it starts. (Windows: the folder's
        // access list, checked at an elevated start.)
        QCOMPARE(QFileInfo(to).permissions(),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
#endif
    }

    // When the source is missing, DownloadFile returns false and the old target is removed, not
    // kept. The display saw one busy start and no stop. CopyLocalFile itself throws: EFOpenError
    // for a missing source, and EFCreateError for a target whose folder does not exist.
    void copyOfMissingSourceFails()
    {
        auto s = MakeScanner(ftLocal);
        RecordingDisplay display;
        s->FolderScannerStatusBar = &display;
        const QString to = ProgramFolder + QStringLiteral("to.bin");
        QVERIFY(fixtures::WriteFile(to, "old"));
        QVERIFY(!s->DownloadFile(ProgramFolder + QStringLiteral("none.bin"), to));
        QVERIFY(!QFileInfo::exists(to));
        QCOMPARE(display.BusyStarts, 1);
        QCOMPARE(display.BusyStops, 0);
        QVERIFY_THROWS_EXCEPTION(EFOpenError, s->CopyLocalFile(ProgramFolder + QStringLiteral("none.bin"), to));
        QVERIFY_THROWS_EXCEPTION(EFCreateError, s->CopyLocalFile(source + QStringLiteral("/noext"),
                                                                 ProgramFolder + QStringLiteral("no/such/dir/x")));
    }

    // The display hook sets the abort flag once 64 KiB of the 1 MiB file have been copied, so the
    // copy stops midway. DownloadFile must then return false and leave neither the target nor any
    // hidden remnant in "updates".
    void cancelledCopyLeavesNoFile()
    {
        auto s = MakeScanner(ftLocal);
        RecordingDisplay display;
        tQentFolderScanner* raw = s.get();
        // The lambda holds the raw scanner pointer, because the display itself cannot reach the
        // scanner.
        display.AfterAdvance = [raw](qint64 Done) {
            if (Done >= 64 * 1024)
                raw->SetAbort(true);
        };
        s->FolderScannerStatusBar = &display;
        const QString from = ProgramFolder + QStringLiteral("from.bin");
        const QString to = ProgramFolder + QStringLiteral("updates/to.bin");
        QDir().mkpath(ProgramFolder + QStringLiteral("updates"));
        QVERIFY(fixtures::WritePatternFile(from, 1024 * 1024));
        QVERIFY(!s->DownloadFile(from, to));
        QVERIFY(!QFileInfo::exists(to));
        QVERIFY(leftovers(ProgramFolder + QStringLiteral("updates")).isEmpty());
        // The flag stays set for the next copy until it is cleared.
        QVERIFY(!s->DownloadFile(from, to));
        // Both resets are needed before the retry. With the hook still in place, the next 1 MiB
        // copy would pass 64 KiB and abort again.
        s->SetAbort(false);
        display.AfterAdvance = nullptr;
        QVERIFY(s->DownloadFile(from, to));
    }

    // Every row is a name that the local rule refuses. The backslash row exists only on POSIX,
    // where a file can really carry that name.
    void unsafeNamesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
#ifndef Q_OS_WIN
        // On Windows a backslash separates folders: a name never holds one.
        QTest::addRow("backslash") << QStringLiteral("a\\b.exe");
#endif
        // On Windows "updates\c:b.exe" names the stream "b.exe" of a file "c".
        QTest::addRow("colon") << QStringLiteral("c:b.exe");
        QTest::addRow("colon, drive-like") << QStringLiteral("d:");
        // One row for each character, for example "a?b.exe".
        for (const char c : {'"', '<', '>', '|', '?', '*'})
            QTest::addRow("character %c", c) << QStringLiteral("a%1b.exe").arg(QLatin1Char(c));
        QTest::addRow("newline") << QStringLiteral("a\nb.exe");
        QTest::addRow("delete character") << QStringLiteral("a\x7f.exe");
    }

    // On POSIX the file really exists, and the scan lists it under its raw name, so the refusal
    // happens at download time, not in the listing. The download into "updates" must fail, leave
    // nothing behind, and log the refusal. A target name that is unsafe, or "..", is refused the
    // same way even when the source name is fine.
    void unsafeNamesAreRefused()
    {
        QFETCH(QString, name);
        const QString from = source + QLatin1Char('/') + name;
        auto s = MakeScanner(ftLocal);
#ifdef Q_OS_WIN
        // Windows keeps no such name in a folder (a colon makes a stream, the
        // other characters are refused): the name reaches the scanner from a
        // catalogue, and whatever a write of it made must not be fetched.
        fixtures::WriteFile(from, "bad");
#else
        QVERIFY(fixtures::WriteFile(from, "bad"));
        s->ScanFolder(source);
        QVERIFY(FileNames().contains(name));
#endif
        QDir().mkpath(ProgramFolder + QStringLiteral("updates"));
        QVERIFY(!s->DownloadFile(from, ProgramFolder + QStringLiteral("updates/") + name));
        QCOMPARE(leftovers(ProgramFolder + QStringLiteral("updates")), QStringList());
        QVERIFY2(LogHas(QStringLiteral("is not downloaded: its name cannot be used as a local file name.")),
                 qPrintable(LogText()));
        // For the newline row, a name logged as it is would start a log line with "b.exe". The log
        // must not show the name that way.
        QVERIFY(!LogText().contains(QLatin1Char('\n') + QStringLiteral("b.exe")));
        // Nor may the target's own name be unsafe, whatever the source's.
        QVERIFY(!s->DownloadFile(source + QStringLiteral("/noext"), ProgramFolder + QStringLiteral("updates/") + name));
        // "updates/.." would name the program folder itself, so it is refused as a target.
        QVERIFY(!s->DownloadFile(source + QStringLiteral("/noext"), ProgramFolder + QStringLiteral("updates/..")));
        QCOMPARE(leftovers(ProgramFolder + QStringLiteral("updates")), QStringList());
    }

    // The rows show what IsSafeLocalName refuses: dot names, separators, the reserved characters,
    // tab, line end, DEL, a C1 control, U+FFFD, a lone surrogate, a trailing dot or blank, and
    // device names in any case, bare or with an extension. "COM0" and "CONSOLE" are allowed, while
    // "CON .txt" is refused.
    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::addRow("update") << QStringLiteral("20260101 1 First.EXE") << true;
        QTest::addRow("leading dot") << QStringLiteral(".profile") << true;
        QTest::addRow("dot") << QStringLiteral(".") << false;
        QTest::addRow("dot dot") << QStringLiteral("..") << false;
        QTest::addRow("empty") << QString() << false;
        QTest::addRow("slash") << QStringLiteral("a/b") << false;
        QTest::addRow("parent path") << QStringLiteral("../x") << false;
        // Refused for the quote it holds, whatever text follows it.
        QTest::addRow("quote split") << QStringLiteral("version.txt\" 1 x.EXE") << false;
        for (const char c : {'"', '<', '>', '|', '?', '*', ':', '\\'})
            QTest::addRow("character %c", c) << QStringLiteral("a%1b.EXE").arg(QLatin1Char(c)) << false;
        QTest::addRow("tab") << QStringLiteral("a\tb.EXE") << false;
        QTest::addRow("line end") << QStringLiteral("a\nb.EXE") << false;
        QTest::addRow("delete") << QStringLiteral("a\x7f"
                                                  "b.EXE")
                                << false;
        QTest::addRow("C1 control") << QStringLiteral("a\u0085b.EXE") << false;
        QTest::addRow("replacement") << QStringLiteral("a\uFFFDb.EXE") << false;
        QTest::addRow("lone surrogate") << (QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b.EXE")) << false;
        QTest::addRow("trailing dot") << QStringLiteral("setup.EXE.") << false;
        QTest::addRow("trailing blank") << QStringLiteral("setup.EXE ") << false;
        // Eight device names, each as given and with ".EXE", make 16 rows; the mixed case shows
        // the match ignores case.
        for (const char* device : {"CON", "prn", "Aux", "NUL", "COM1", "com9", "LPT1", "LPT9"}) {
            QTest::addRow("device %s", device) << QString::fromLatin1(device) << false;
            QTest::addRow("device %s.EXE", device) << QString::fromLatin1(device) + QStringLiteral(".EXE") << false;
        }
        QTest::addRow("device with blank") << QStringLiteral("CON .txt") << false;
        QTest::addRow("COM0 is a name") << QStringLiteral("COM0.EXE") << true;
        QTest::addRow("CONSOLE is a name") << QStringLiteral("CONSOLE.EXE") << true;
        QTest::addRow("blanks and brackets") << QStringLiteral("20260101 1 A (b) [c] {d} 'e' & f; g.EXE") << true;
        QTest::addRow("umlauts") << QStringLiteral("20260101 1 \u00dcbersicht.rtf") << true;
        // The byte limit counts the local encoding: é is two bytes in UTF-8,
        // one in the Windows ANSI code page.
        const bool twoByte = QString(QChar(0x00e9)).toLocal8Bit().size() == 2;
        // The three length rows pin the limits. 200 'a' pass and 201 fail, so at most 200
        // characters. Under UTF-8, 120 é (240 bytes) pass while 121 é (242 bytes) and 200 é (400
        // bytes) fail, so there is also a byte limit. In a one-byte code page, the é rows stay
        // under it.
        QTest::addRow("200 characters") << QString(200, QChar(0x00e9)) << !twoByte; // 400 bytes in UTF-8
        QTest::addRow("200 plain characters") << QString(200, QLatin1Char('a')) << true;
        QTest::addRow("201 characters") << QString(201, QLatin1Char('a')) << false;
        QTest::addRow("120 two-byte characters") << QString(120, QChar(0x00e9)) << true;  // 240 bytes
        QTest::addRow("121 two-byte characters") << QString(121, QChar(0x00e9)) << !twoByte; // 242 bytes
    }

    // The rule on a server's raw bytes: what is not UTF-8 is refused, not
    // replaced.
    void rawNames_data()
    {
        // Each refused row is named in its label after the fault it carries.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("safe");
        QTest::addRow("plain") << QByteArray("20260101 1 First.EXE") << true;
        QTest::addRow("utf-8") << QByteArray("\xc3\x9c.rtf") << true;
        QTest::addRow("latin-1 byte") << QByteArray("\xdc.rtf") << false;
        QTest::addRow("overlong slash") << QByteArray("a\xc0\xaf"
                                                      "b.EXE")
                                        << false;
        QTest::addRow("truncated sequence") << QByteArray("a\xe2\x82.EXE") << false;
        QTest::addRow("encoded surrogate") << QByteArray("a\xed\xa0\x80.EXE") << false;
        // The length 7 is given explicitly, because the embedded zero would otherwise end the
        // literal after "a".
        QTest::addRow("NUL") << QByteArray("a\0b.EXE", 7) << false;
    }

    // PlainNameFault returns an empty text when the bytes pass, and fills name. For accepted rows,
    // name turned back into UTF-8 must equal the raw bytes exactly, so nothing was replaced or
    // normalised.
    void rawNames()
    {
        QFETCH(QByteArray, raw);
        QFETCH(bool, safe);
        QString name;
        QCOMPARE(filenames::PlainNameFault(raw, &name).isEmpty(), safe);
        if (safe)
            QCOMPARE(name.toUtf8(), raw);
    }

    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(tQentFolderScanner::IsSafeLocalName(name), safe);
    }

    // Two SetFolderType(ftHttp) calls fire OnFolderTypeChange twice, so the event fires on every
    // call, even when the type is already ftHttp.
    void folderTypeChangeIsReported()
    {
        auto s = MakeScanner(ftFtp);
        int changes = 0;
        s->OnFolderTypeChange = [&](QObject*) { ++changes; };
        s->SetFolderType(ftHttp);
        s->SetFolderType(ftHttp);
        QCOMPARE(changes, 2);
        QCOMPARE(s->FolderType(), ftHttp);
    }

    // In volumeId, "#" accepts any unsigned decimal number, because a drive's serial differs from
    // machine to machine. The share row expects no letter and no volume id. The drive row expects
    // the letter in upper case and the root as given.
    void localDriveRecords_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("letter");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("volumeId");
        QTest::addRow("network share") << QStringLiteral("\\\\server\\share\\dir") << QString()
                                       << QStringLiteral("\\\\share\\dir\\") << QString();
        QTest::addRow("drive letter") << QStringLiteral("q:\\updates") << QStringLiteral("Q") << QStringLiteral("q:")
                                      << QStringLiteral("#");
    }

    // The scanner starts as FTP and is switched to local only after DataSetLocalDrive is set, so
    // the switch happens with the drive table in place. Scanning the same folder twice must still
    // leave one record.
    void localDriveRecords()
    {
        QFETCH(QString, folder);
        QFETCH(QString, letter);
        QFETCH(QString, root);
        QFETCH(QString, volumeId);
        auto drives = locationTable(QStringLiteral("DRIVES.ADT"));
        auto s = MakeScanner(ftFtp);
        s->DataSetLocalDrive = drives.get();
        s->SetFolderType(ftLocal);
        s->ScanFolder(folder);
        s->ScanFolder(folder); // the same drive: no second record
        QCOMPARE(drives->RecordCount(), 1);
        QCOMPARE(drives->FieldByName(QStringLiteral("DRIVE_LETTER"))->AsString(), letter);
        QCOMPARE(drives->FieldByName(QStringLiteral("ROOT_PATH"))->AsString(), root);
        // A drive's serial number, as unsigned decimal text; none for a share.
        const QString id = drives->FieldByName(QStringLiteral("VOLUME_ID"))->AsString();
        // toUInt reports success only for decimal text that fits an unsigned 32-bit value.
        if (volumeId == QLatin1String("#")) {
            bool number = false;
            id.toUInt(&number);
            QVERIFY2(number, qPrintable(id));
        } else {
            QCOMPARE(id, volumeId);
        }
        QCOMPARE(drives->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->AsInteger(), 1);
        drives->Close();
    }

    // The site table holds one row of type 1. After the scanner switches to HTTP and scans, that
    // row must read 2, while FILES stays empty because nothing was fetched.
    void siteRecordTakesFolderType()
    {
        auto sites = locationTable(QStringLiteral("SITES.ADT"));
        sites->Append();
        sites->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->SetAsInteger(1);
        sites->Post();
        auto s = MakeScanner(ftLocal);
        s->DataSetFtpSite = sites.get();
        s->SetFolderType(ftHttp);
        s->ScanFolder(QStringLiteral("A")); // nothing fetched: no rows, but the site is recorded
        QCOMPARE(sites->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->AsInteger(), 2);
        QVERIFY(FileNames().isEmpty());
        sites->Close();
    }

    // A desktop user points the source at links: to a file only root may
    // read (in place of /etc/shadow), to a device that never ends, to a
    // folder; or puts a pipe there. None is listed, none is copied.
    void linksAndSpecialFilesAreNeverRead()
    {
#ifdef Q_OS_WIN
        QSKIP("POSIX links, devices and pipes; the Windows reparse points are refused in the platform tests "
              "(tst_sourcefiles_win32)");
#else
        // A file that only its owner may read and write. Its content must never appear in
        // "updates".
        const QString secret = ProgramFolder + QStringLiteral("shadow");
        QVERIFY(fixtures::WriteFile(secret, "root:secret-hash:"));
        QVERIFY(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QString planted = source + QStringLiteral("/20240101 001 a.rtf");
        // Each link or pipe gets a name shaped like the catalogue's files, so only its kind can
        // keep it out.
        QVERIFY(QFile::link(secret, planted));
        // A copy that followed this link would never reach an end of file.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), source + QStringLiteral("/20240102 001 b.rtf")));
        // A link from the source back to itself. Following it during a sub-folder scan would
        // recurse without end.
        QVERIFY(QFile::link(source, source + QStringLiteral("/loop")));
        const QString pipe = source + QStringLiteral("/20240103 001 c.rtf");
        // Opening a FIFO for reading blocks until a writer appears, so a copy that opened it would
        // hang.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0666), 0);

        auto s = MakeScanner(ftLocal);
        s->ScanSubFolders = true; // the link back to the source does not hold the scan
        // The first scan must finish despite the loop. The flat second scan then leaves the top
        // folder's rows in FILES, and those must be exactly the four original files.
        s->ScanFolder(source);
        s->ScanSubFolders = false;
        s->ScanFolder(source);
        QStringList names = FileNames();
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral(".hidden"), QStringLiteral("20260101 1 First.EXE"),
                                     QStringLiteral("noext"), QStringLiteral("readonly.txt")}));

        const QString updates = ProgramFolder + QStringLiteral("updates/");
        QVERIFY(QDir().mkpath(updates));
        for (const QString& name : {QStringLiteral("20240101 001 a.rtf"), QStringLiteral("20240102 001 b.rtf"),
                                    QStringLiteral("20240103 001 c.rtf")}) {
            // Every one of the three must make CopyLocalFile throw EFOpenError and make
            // DownloadFile return false.
            QVERIFY_THROWS_EXCEPTION(EFOpenError, s->CopyLocalFile(source + QLatin1Char('/') + name, updates + name));
            QVERIFY(!s->DownloadFile(source + QLatin1Char('/') + name, updates + name));
        }
        // The device is refused when named directly, not only through a link.
        QVERIFY_THROWS_EXCEPTION(EFOpenError,
                                 s->CopyLocalFile(QStringLiteral("/dev/zero"), updates + QStringLiteral("z")));
        QCOMPARE(leftovers(updates), QStringList());
#endif
    }

    // Elevated, with a desktop user known: the source is read with that
    // user's rights. A file or folder the user cannot read stays unread,
    // though root could read it.
    void elevatedReadsWithTheDesktopUsersRights()
    {
#ifdef Q_OS_WIN
        QSKIP("needs a throwaway POSIX account and file modes; the Windows desktop user's token is tested in the "
              "platform tests (tst_sourcefiles_win32)");
#else
        // The test needs root to add and remove a throwaway account.
        if (::geteuid() != 0)
            MARLOWEN_SKIP_OR_FAIL("needs root to make a throwaway desktop account");
        // A random suffix keeps the throwaway name clear of existing accounts.
        const QString user = QStringLiteral("mwsrc%1").arg(QRandomGenerator::global()->bounded(100000));
        QCOMPARE(QProcess::execute(QStringLiteral("useradd"),
                                   {QStringLiteral("-M"), QStringLiteral("-d"), QStringLiteral("/nonexistent"), user}),
                 0);
        // Deletes the account on every exit, including the early return of a failed QVERIFY.
        auto removeUser = qScopeGuard([&user] { QProcess::execute(QStringLiteral("userdel"), {user}); });
        QProcess id;
        id.start(QStringLiteral("id"), {QStringLiteral("-u"), user});
        QVERIFY(id.waitForFinished());
        // "id -u" prints the account's numeric id, which goes into SUDO_UID below.
        const QByteArray uid = id.readAllStandardOutput().trimmed();
        QVERIFY(!uid.isEmpty());
        // The source folder is reachable for the user, as a folder they picked is.
        ::chmod(QFile::encodeName(ProgramFolder).constData(), 0755);
        ::chmod(QFile::encodeName(source).constData(), 0755);
        ::chmod(QFile::encodeName(source + QStringLiteral("/20260101 1 First.EXE")).constData(), 0644);
        // Owned by root with mode 0600, so the throwaway user cannot open it. sub gets mode 0700,
        // so the user cannot list it.
        const QString rootOnly = source + QStringLiteral("/20240101 001 a.rtf");
        QVERIFY(fixtures::WriteFile(rootOnly, "root only"));
        ::chmod(QFile::encodeName(rootOnly).constData(), 0600);
        ::chmod(QFile::encodeName(source + QStringLiteral("/sub")).constData(), 0700);

        // Names the throwaway account as the desktop user. The guard clears the variable again, so
        // later tests run without it.
        qputenv("SUDO_UID", uid);
        auto unsetUser = qScopeGuard([] { qunsetenv("SUDO_UID"); });
        auto s = MakeScanner(ftLocal);
        // Copies the current options and changes only ReadAsDesktopUser, so the other options stay
        // as they are.
        FolderScannerOptions options = s->Options();
        options.ReadAsDesktopUser = true;
        s->SetOptions(options);

        const QString updates = ProgramFolder + QStringLiteral("updates/");
        QVERIFY(QDir().mkpath(updates));
        QVERIFY(
            s->DownloadFile(source + QStringLiteral("/20260101 1 First.EXE"), updates + QStringLiteral("first.exe")));
        QCOMPARE(ReadAll(updates + QStringLiteral("first.exe")), QByteArray(3000, 'a'));
        // The process runs as root, yet the copy must fail to open the file, because it reads with
        // the user's rights. No target may appear.
        QVERIFY_THROWS_EXCEPTION(EFOpenError, s->CopyLocalFile(rootOnly, updates + QStringLiteral("a.rtf")));
        QVERIFY(!QFileInfo::exists(updates + QStringLiteral("a.rtf")));

        // The listing of a folder the user cannot read is empty; root's own
        // listing (no desktop user) still sees it.
        s->ScanFolder(source + QStringLiteral("/sub"));
        QCOMPARE(FileNames(), QStringList());
        // With the option off, the listing runs with root's rights and sees inner.txt in the same
        // folder.
        options.ReadAsDesktopUser = false;
        s->SetOptions(options);
        s->ScanFolder(source + QStringLiteral("/sub"));
        QCOMPARE(FileNames(), QStringList{QStringLiteral("inner.txt")});
#endif
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestScannerLocal)
#include "tst_scanner_local.moc"
