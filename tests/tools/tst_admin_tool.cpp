// marlowen-admin's folder commands: files-txt writes the HTTPS listing, and
// check finds each fault of an update folder that starts out clean and is
// then broken in one way; wrong use of any command exits with status 2.

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The result of one run of marlowen-admin. exitCode stays -1 when the run timed out or did not end
// normally, so a crash never passes as any expected status.
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs marlowen-admin with args and waits up to 120 seconds. Standard input is closed at once, so
// a command that reads it sees end of input instead of waiting. On timeout it returns a default
// RunResult with exitCode -1 and empty output. A crash also gives -1, because the exit code is
// read only after a normal exit.
RunResult admin(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(MARLOWEN_ADMIN_EXE), args);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        return {};
    RunResult result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// Creates or truncates path and writes content whole. A failed QVERIFY or QCOMPARE here records
// the failure and returns from this helper only; the calling test goes on.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

// Returns the file's bytes, or an empty array when the file cannot be opened, so a missing file
// reads the same as an empty one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps only the lines of check's output that start with "problem: ". Notes and summaries are
// dropped, so the count of these lines is the number of problems found.
QStringList problemLines(const QString& output)
{
    QStringList lines;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("problem: ")))
            lines << line;
    }
    return lines;
}

// The three kinds of update folder that makeFolder builds. Dos is checked with --edition keltados;
// the others are checked without --edition.
enum class Folder { Windows, Dos, SelfUpdate };

// Each value is one way applyFault breaks a clean folder, and None leaves it clean.
// checkFindsEachFault_data pairs each value with the problem line check is expected to print.
enum class Fault {
    None,
    // Windows edition
    NotesMissing,
    FirstBlankTooEarly,
    NoBlank,
    NotAnInstaller,
    OrphanNotes,
    NotesInOtherCase,
    NotADate,
    SequenceWidths,
    Unsigned,
    Tampered,
    OtherKey,
    TrustedCommentAltered,
    SignatureMalformed,
    OrphanSignature,
    SignedForAnotherName,
    // files.txt
    ListingLineWithoutBar,
    ListingSizeNotANumber,
    ListingWrongSize,
    ListingLeavesOutAFile,
    ListingNamesAbsentFile,
    ListingEmptyLine,
    ListingTwice,
    ListingMissing,
    // DOS edition
    ArchiveNameTooLong,
    ArchiveNotDigits,
    ControlFileTwice,
    ControlFileUnsigned,
    ArchiveWithoutNotes,
    StrayFile,
    ArchiveTampered,
    ArchiveAsControlFile,
    // self-update
    NoVersion,
    VersionNotANumber,
    VersionNegative,
    NoUpdateFileName,
    UpdateFileNameAbsent,
    VersionAboveBuild,
    ProgramUnsigned,
    SelfUpdateStrayFile,
};

// Tells which faults edit or remove files.txt itself. For these, checkFindsEachFault must not
// rewrite the listing afterwards, or the fault would be undone.
bool isListingFault(Fault fault)
{
    switch (fault) {
    case Fault::ListingLineWithoutBar:
    case Fault::ListingSizeNotANumber:
    case Fault::ListingWrongSize:
    case Fault::ListingLeavesOutAFile:
    case Fault::ListingNamesAbsentFile:
    case Fault::ListingEmptyLine:
    case Fault::ListingTwice:
    case Fault::ListingMissing: return true;
    default: return false;
    }
}

} // namespace

// Registers both enums so they can serve as QTest data columns.
Q_DECLARE_METATYPE(Folder)
Q_DECLARE_METATYPE(Fault)

class TestAdminTool : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void usageErrors_data();
    void usageErrors();
    void filesTxtListsTheFolder();
    void filesTxtRefusesNamesItCannotList();
    void checkFindsEachFault_data();
    void checkFindsEachFault();
    void checkWithoutKeyNamesUnsignedFiles();

private:
    // Joins name onto the current test's folder; names may hold blanks and subfolders, such as
    // "sub/inner.exe".
    QString path(const QString& name) const { return QDir(m_dir->path()).filePath(name); }
    void sign(const QStringList& names, const QString& secretKey = QString());
    void makeFolder(Folder kind);
    void applyFault(Fault fault);
    void writeListing();

    // Holds the publisher and stranger key pairs, made once in initTestCase and shared by every
    // test.
    QTemporaryDir m_keys;
    // A fresh empty folder for each test, replaced in init. Replacing it destroys the previous
    // QTemporaryDir, and that removes the previous folder.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Makes two key pairs with keygen. The publisher's public key is the one check gets with --key.
// The stranger's secret key signs a file so that the file fails against the publisher's key.
void TestAdminTool::initTestCase()
{
    QVERIFY(m_keys.isValid());
    for (const QString& name : {QStringLiteral("publisher"), QStringLiteral("stranger")}) {
        const RunResult r =
            admin({QStringLiteral("keygen"), QStringLiteral("-p"), m_keys.filePath(name + QStringLiteral(".pub")),
                   QStringLiteral("-s"), m_keys.filePath(name + QStringLiteral(".key"))});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    }
}

void TestAdminTool::init()
{
    // Each test function and each data row starts from an empty folder, so the faults of one row
    // never leak into the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Signs every named file of the folder in one sign call. When no secretKey is given, the
// publisher's key is used. A non-zero exit fails the test and shows sign's error output.
void TestAdminTool::sign(const QStringList& names, const QString& secretKey)
{
    QStringList args = {QStringLiteral("sign"), QStringLiteral("-s"),
                        secretKey.isEmpty() ? m_keys.filePath(QStringLiteral("publisher.key")) : secretKey};
    for (const QString& name : names)
        args << path(name);
    const RunResult r = admin(args);
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
}

// Regenerates files.txt from what the folder holds now; files-txt must exit 0.
void TestAdminTool::writeListing()
{
    const RunResult r = admin({QStringLiteral("files-txt"), m_dir->path()});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
}

// Builds a folder that check finds clean, then writes its files.txt last, so the listing covers
// every file made here, the .minisig signatures included.
void TestAdminTool::makeFolder(Folder kind)
{
    switch (kind) {
    case Folder::Windows:
        // Names follow "date sequence description". Each update gets an .exe and an .rtf with the
        // same base name. Only the .exe files are signed, so release notes need no signature.
        for (const QString& base : {QStringLiteral("20240101 001 Base"), QStringLiteral("20240215 001 Fix"),
                                    QStringLiteral("20240215 002 Fix")}) {
            writeFile(path(base + QStringLiteral(".exe")), "MZ " + base.toUtf8());
            writeFile(path(base + QStringLiteral(".rtf")), "{\\rtf1 " + base.toUtf8() + "}");
        }
        sign({QStringLiteral("20240101 001 Base.exe"), QStringLiteral("20240215 001 Fix.exe"),
              QStringLiteral("20240215 002 Fix.exe")});
        break;
    case Folder::Dos:
        // Makes two archives with their notes, plus UPIT.BAT and UPGRADE.CTL. The archives and
        // both control files are signed; the .rtf files are not.
        for (const QString& base : {QStringLiteral("512_04"), QStringLiteral("513_00")}) {
            writeFile(path(base + QStringLiteral(".ZIP")), "PK " + base.toUtf8());
            writeFile(path(base + QStringLiteral(".rtf")), "{\\rtf1 " + base.toUtf8() + "}");
        }
        writeFile(path(QStringLiteral("UPIT.BAT")), "@echo off\r\n");
        writeFile(path(QStringLiteral("UPGRADE.CTL")), "5.13\r\n");
        sign({QStringLiteral("512_04.ZIP"), QStringLiteral("513_00.ZIP"), QStringLiteral("UPIT.BAT"),
              QStringLiteral("UPGRADE.CTL")});
        break;
    case Folder::SelfUpdate:
        // The offered program carries build number 1234.
        QVERIFY(QFile::copy(QStringLiteral(VERSION_PROBE_EXE), path(QStringLiteral("marlowen"))));
        // Version=1234 equals the probe's build number, so the clean folder offers no build above
        // the program's own. VersionAboveBuild raises the value to 1235.
        writeFile(path(QStringLiteral("version.txt")), "Version=1234\r\nUpdateFileName=marlowen\r\n");
        sign({QStringLiteral("marlowen")});
        break;
    }
    writeListing();
}

// Breaks the folder made by makeFolder in exactly one way. Faults that add or remove files leave
// files.txt stale, so the caller rewrites it unless isListingFault says the fault lies in the
// listing itself.
void TestAdminTool::applyFault(Fault fault)
{
    const QString listing = path(QStringLiteral("files.txt"));
    switch (fault) {
    case Fault::None: break;
    case Fault::NotesMissing: QVERIFY(QFile::remove(path(QStringLiteral("20240215 002 Fix.rtf")))); break;
    // The first blank follows "Readme", which is six characters; the expected problem line quotes
    // this as "follows only 6 characters".
    case Fault::FirstBlankTooEarly: writeFile(path(QStringLiteral("Readme 2024.exe")), "MZ"); break;
    case Fault::NoBlank: writeFile(path(QStringLiteral("Setup.exe")), "MZ"); break;
    case Fault::NotAnInstaller: writeFile(path(QStringLiteral("20240301 001 Notes.txt")), "notes"); break;
    case Fault::OrphanNotes: writeFile(path(QStringLiteral("20230101 001 Old.rtf")), "{\\rtf1 old}"); break;
    case Fault::NotesInOtherCase:
        QVERIFY(QFile::rename(path(QStringLiteral("20240101 001 Base.rtf")),
                              path(QStringLiteral("20240101 001 Base.RTF"))));
        break;
    case Fault::NotADate:
        // Month 13 makes "20241301" no calendar date. The file is given notes and a signature so
        // that the date is its only fault.
        writeFile(path(QStringLiteral("20241301 001 X.exe")), "MZ");
        writeFile(path(QStringLiteral("20241301 001 X.rtf")), "{\\rtf1 x}");
        sign({QStringLiteral("20241301 001 X.exe")});
        break;
    case Fault::SequenceWidths:
        // Sequence "10" has two characters, while "001" and "002" on the same date 20240215 have
        // three. This gives the widths (2, 3) of the expected line.
        writeFile(path(QStringLiteral("20240215 10 Fix.exe")), "MZ");
        writeFile(path(QStringLiteral("20240215 10 Fix.rtf")), "{\\rtf1 x}");
        sign({QStringLiteral("20240215 10 Fix.exe")});
        break;
    case Fault::Unsigned: QVERIFY(QFile::remove(path(QStringLiteral("20240215 001 Fix.exe.minisig")))); break;
    case Fault::Tampered:
        writeFile(path(QStringLiteral("20240215 001 Fix.exe")), "MZ 20240215 001 Fix, altered");
        break;
    case Fault::OtherKey:
        // Re-signing with the stranger's key replaces the publisher's signature. The file stays
        // intact, but its key id is not the one given with --key.
        sign({QStringLiteral("20240215 001 Fix.exe")}, m_keys.filePath(QStringLiteral("stranger.key")));
        break;
    case Fault::TrustedCommentAltered: {
        const QString signature = path(QStringLiteral("20240215 001 Fix.exe.minisig"));
        // Inserts an x after the tab-led "file:" in the signature file. This changes the trusted
        // comment's text, while the signature made over that comment stays as it was.
        writeFile(signature, readFile(signature).replace("\tfile:", "\tfile:x"));
        break;
    }
    case Fault::SignatureMalformed:
        writeFile(path(QStringLiteral("20240215 001 Fix.exe.minisig")), "untrusted comment: x\ngarbage\n");
        break;
    case Fault::OrphanSignature:
        // Copies a valid signature under a name whose file, gone.exe, does not exist.
        QVERIFY(QFile::copy(path(QStringLiteral("20240101 001 Base.exe.minisig")),
                            path(QStringLiteral("gone.exe.minisig"))));
        break;
    case Fault::SignedForAnotherName:
        // An old update and its signature, offered again under a new name.
        for (const QString& suffix : {QStringLiteral(".exe"), QStringLiteral(".exe.minisig"), QStringLiteral(".rtf")})
            QVERIFY(QFile::copy(path(QStringLiteral("20240101 001 Base") + suffix),
                                path(QStringLiteral("20240301 001 Copy") + suffix)));
        break;
    case Fault::ListingLineWithoutBar: writeFile(listing, readFile(listing) + "junk\r\n"); break;
    case Fault::ListingSizeNotANumber: writeFile(listing, readFile(listing) + "extra.exe|12k\r\n"); break;
    case Fault::ListingWrongSize: {
        // Builds the exact line that files-txt wrote for Base.rtf; the QVERIFY makes sure the
        // replacement below really hits a line. The new size is padded with blanks, yet the
        // expected problem still reads 999999, so the check is expected to skip blanks around the
        // size.
        const QByteArray line = "20240101 001 Base.rtf|" +
                                QByteArray::number(QFileInfo(path(QStringLiteral("20240101 001 Base.rtf"))).size());
        QVERIFY(readFile(listing).contains(line));
        writeFile(listing, readFile(listing).replace(line, "20240101 001 Base.rtf|  999999 "));
        break;
    }
    case Fault::ListingLeavesOutAFile: {
        // files.txt lines end in CRLF. Splitting on '\n' keeps the '\r' on each piece, and joining
        // with '\n' restores the same line ends. removeIf returns how many lines it removed, and
        // that count must be exactly one.
        QList<QByteArray> lines = readFile(listing).split('\n');
        QVERIFY(lines.removeIf([](const QByteArray& l) { return l.startsWith("20240215 002 Fix.rtf|"); }) == 1);
        writeFile(listing, lines.join('\n'));
        break;
    }
    case Fault::ListingNamesAbsentFile: writeFile(listing, readFile(listing) + "ghost.exe|5\r\n"); break;
    case Fault::ListingEmptyLine: writeFile(listing, "\r\n" + readFile(listing)); break;
    case Fault::ListingTwice:
        // Appends the first listed line, Base.exe's, a second time. split('\n') keeps that line's
        // '\r', and the added '\n' completes the CRLF.
        writeFile(listing, readFile(listing) + readFile(listing).split('\n').first() + '\n');
        break;
    case Fault::ListingMissing: QVERIFY(QFile::remove(listing)); break;
    // "512_041.ZIP" has eleven characters, one more than names like "512_04.ZIP".
    case Fault::ArchiveNameTooLong: writeFile(path(QStringLiteral("512_041.ZIP")), "PK"); break;
    case Fault::ArchiveNotDigits: writeFile(path(QStringLiteral("5X2_04.ZIP")), "PK"); break;
    // This name differs from UPIT.BAT only in letter case, so the folder holds the control file
    // twice under names that are equal when case is ignored.
    case Fault::ControlFileTwice: writeFile(path(QStringLiteral("upit.bat")), "@echo on\r\n"); break;
    case Fault::ControlFileUnsigned: QVERIFY(QFile::remove(path(QStringLiteral("UPIT.BAT.minisig")))); break;
    case Fault::ArchiveWithoutNotes: QVERIFY(QFile::remove(path(QStringLiteral("513_00.rtf")))); break;
    case Fault::StrayFile: writeFile(path(QStringLiteral("readme.txt")), "hello"); break;
    case Fault::ArchiveTampered: writeFile(path(QStringLiteral("513_00.ZIP")), "PK 513_00 altered"); break;
    case Fault::ArchiveAsControlFile:
        // The two suffixes, empty and ".minisig", replace UPIT.BAT and its signature with copies
        // of 512_04.ZIP and its signature. The signature still verifies, but it was made for the
        // archive's name.
        for (const QString& suffix : {QString(), QStringLiteral(".minisig")}) {
            QVERIFY(QFile::remove(path(QStringLiteral("UPIT.BAT") + suffix)));
            QVERIFY(
                QFile::copy(path(QStringLiteral("512_04.ZIP") + suffix), path(QStringLiteral("UPIT.BAT") + suffix)));
        }
        break;
    // Each self-update fault rewrites version.txt whole. The keys appear in several letter cases
    // (version=, VERSION=, updatefilename=), and the expectations show that all of them are read.
    case Fault::NoVersion: writeFile(path(QStringLiteral("version.txt")), "UpdateFileName=marlowen\r\n"); break;
    case Fault::VersionNotANumber:
        writeFile(path(QStringLiteral("version.txt")), "Version=12a\r\nUpdateFileName=marlowen\r\n");
        break;
    case Fault::VersionNegative:
        writeFile(path(QStringLiteral("version.txt")), "version=-5\r\nUpdateFileName=marlowen\r\n");
        break;
    case Fault::NoUpdateFileName: writeFile(path(QStringLiteral("version.txt")), "Version=1234\r\n"); break;
    case Fault::UpdateFileNameAbsent:
        writeFile(path(QStringLiteral("version.txt")), "Version=1234\r\nUpdateFileName=tarnweld\r\n");
        break;
    case Fault::VersionAboveBuild:
        writeFile(path(QStringLiteral("version.txt")), "VERSION=1235\r\nupdatefilename=marlowen\r\n");
        break;
    case Fault::ProgramUnsigned: QVERIFY(QFile::remove(path(QStringLiteral("marlowen.minisig")))); break;
    case Fault::SelfUpdateStrayFile: writeFile(path(QStringLiteral("notes.txt")), "hello"); break;
    }
}

// Every row is an invocation that must be refused as wrong use. dir is the system temp folder,
// which exists, so rows that pass a folder fail only on the argument under test.
void TestAdminTool::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    const QString dir = QDir::tempPath();
    QTest::addRow("no command") << QStringList();
    QTest::addRow("unknown command") << QStringList{"frobnicate"};
    QTest::addRow("keygen, unknown option") << QStringList{"keygen", "-x"};
    QTest::addRow("keygen, option without value") << QStringList{"keygen", "-p"};
    QTest::addRow("keygen, stray argument") << QStringList{"keygen", "update.pub"};
    QTest::addRow("sign, no file") << QStringList{"sign"};
    QTest::addRow("sign, key option without value") << QStringList{"sign", "-s"};
    QTest::addRow("sign, unknown option") << QStringList{"sign", "-q", "a.exe"};
    QTest::addRow("sign, two-line trusted comment") << QStringList{"sign", "-t", "a\nb", "a.exe"};
    QTest::addRow("files-txt, no folder") << QStringList{"files-txt"};
    QTest::addRow("files-txt, two folders") << QStringList{"files-txt", dir, dir};
    QTest::addRow("files-txt, not a folder") << QStringList{"files-txt", dir + "/no such folder"};
    QTest::addRow("check, no folder") << QStringList{"check"};
    QTest::addRow("check, not a folder") << QStringList{"check", dir + "/no such folder"};
    QTest::addRow("check, unknown edition") << QStringList{"check", dir, "--edition", "Kelta32"};
    QTest::addRow("check, edition without value") << QStringList{"check", dir, "--edition"};
    QTest::addRow("check, key without value") << QStringList{"check", dir, "--key"};
    QTest::addRow("check, key missing") << QStringList{"check", dir, "--key", dir + "/no such key.pub"};
    QTest::addRow("check, unknown option") << QStringList{"check", dir, "--fix"};
    QTest::addRow("check, two folders") << QStringList{"check", dir, dir};
}

// Wrong use must exit with status 2, print the usage text to standard error, and write nothing to
// standard output.
void TestAdminTool::usageErrors()
{
    QFETCH(QStringList, args);
    const RunResult r = admin(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(QStringLiteral("usage: marlowen-admin ")), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
}

// Only plain files directly in the folder are listed: sub/inner.exe is left out, files.txt does
// not list itself, and the stale listing is replaced, not kept. Lines are "name|size" with CRLF,
// in name order. The 7 for Base.rtf is the length of {\rtf1}, and an empty file lists as 0.
void TestAdminTool::filesTxtListsTheFolder()
{
    writeFile(path(QStringLiteral("20240101 001 Base.exe")), QByteArray(2048, 'x'));
    writeFile(path(QStringLiteral("20240101 001 Base.rtf")), "{\\rtf1}");
    writeFile(path(QStringLiteral("empty.txt")), QByteArray());
    writeFile(path(QStringLiteral("files.txt")), "stale|1\r\n");
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub")));
    writeFile(path(QStringLiteral("sub/inner.exe")), "MZ");

    const RunResult r = admin({QStringLiteral("files-txt"), m_dir->path()});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(readFile(path(QStringLiteral("files.txt"))), QByteArray("20240101 001 Base.exe|2048\r\n"
                                                                     "20240101 001 Base.rtf|7\r\n"
                                                                     "empty.txt|0\r\n"));
    // What it wrote reads back clean.
    const RunResult check = admin({QStringLiteral("check"), m_dir->path()});
    // check runs without --key here, so any mention of files.txt in its output would mean the
    // freshly written listing was found at fault.
    QVERIFY2(!check.out.contains(QStringLiteral("files.txt")), qPrintable(check.out));
}

// A name that holds "|" cannot be written as "name|size". files-txt therefore exits 1, names the
// file on standard error, and writes no files.txt at all, not even for ok.exe.
void TestAdminTool::filesTxtRefusesNamesItCannotList()
{
    writeFile(path(QStringLiteral("a|b.exe")), "MZ");
    writeFile(path(QStringLiteral("ok.exe")), "MZ");
    const RunResult r = admin({QStringLiteral("files-txt"), m_dir->path()});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("a|b.exe")));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("files.txt"))));
}

// Each row gives the folder kind, the fault, the start of the expected problem line after
// "problem: ", a fragment that line must also contain, and the exact number of problem lines. An
// empty fragment matches any line, and problems 0 means a clean report.
void TestAdminTool::checkFindsEachFault_data()
{
    QTest::addColumn<Folder>("folder");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("expected"); // the start of a problem line, and a fragment of it
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<int>("problems");

    const Folder W = Folder::Windows;
    QTest::addRow("windows, clean") << W << Fault::None << QString() << QString() << 0;
    QTest::addRow("update without release notes")
        << W << Fault::NotesMissing << "20240215 002 Fix.exe: no release notes"
        << "\"20240215 002 Fix.rtf\" is missing" << 1;
    QTest::addRow("first blank too early") << W << Fault::FirstBlankTooEarly << "Readme 2024.exe: never installed"
                                           << "follows only 6 characters" << 1;
    QTest::addRow("no blank") << W << Fault::NoBlank << "Setup.exe: never installed"
                              << "has no blank" << 1;
    QTest::addRow("not an installer") << W << Fault::NotAnInstaller << "20240301 001 Notes.txt: never installed"
                                      << "Description.EXE" << 1;
    QTest::addRow("notes of no update") << W << Fault::OrphanNotes << "20230101 001 Old.rtf: release notes of no update"
                                        << "never shown" << 1;
    QTest::addRow("notes in other letter case")
        << W << Fault::NotesInOtherCase << "20240101 001 Base.RTF: release notes of \"20240101 001 Base.exe\""
        << "fetched as \"20240101 001 Base.rtf\"" << 1;
    QTest::addRow("not a date") << W << Fault::NotADate << "20241301 001 X.exe: \"20241301\" is not a date"
                                << "IgnoreBeforeDate" << 1;
    QTest::addRow("sequence widths") << W << Fault::SequenceWidths << "20240215 001 Fix.exe: the updates dated 20240215"
                                     << "different widths (2, 3 characters)" << 1;
    QTest::addRow("unsigned update") << W << Fault::Unsigned << "20240215 001 Fix.exe: no signature"
                                     << "20240215 001 Fix.exe.minisig is missing" << 1;
    QTest::addRow("tampered update") << W << Fault::Tampered << "20240215 001 Fix.exe: bad signature"
                                     << "does not match" << 1;
    QTest::addRow("signed by another key") << W << Fault::OtherKey << "20240215 001 Fix.exe: signed by another key"
                                           << "key id" << 1;
    QTest::addRow("trusted comment altered")
        << W << Fault::TrustedCommentAltered << "20240215 001 Fix.exe: bad trusted comment signature"
        << "altered" << 1;
    QTest::addRow("signature malformed") << W << Fault::SignatureMalformed
                                         << "20240215 001 Fix.exe: 20240215 001 Fix.exe.minisig is malformed"
                                         << "" << 1;
    QTest::addRow("signature of no file")
        << W << Fault::OrphanSignature << "gone.exe.minisig: signature of \"gone.exe\""
        << "not in the folder" << 1;
    QTest::addRow("signature made for another name")
        << W << Fault::SignedForAnotherName
        << "20240301 001 Copy.exe: the signature was made for the file \"20240101 001 Base.exe\""
        << "not \"20240301 001 Copy.exe\"" << 1;
    QTest::addRow("listing line without bar") << W << Fault::ListingLineWithoutBar << "files.txt line 10: no \"|\""
                                              << "stops reading" << 1;
    QTest::addRow("listing size not a number")
        << W << Fault::ListingSizeNotANumber << "files.txt line 10: the size \"12k\" is not a decimal number"
        << "run fails" << 1;
    QTest::addRow("listing wrong size") << W << Fault::ListingWrongSize
                                        << "files.txt line 3: \"20240101 001 Base.rtf\" is listed with 999999 bytes"
                                        << "but has" << 1;
    QTest::addRow("listing leaves a file out")
        << W << Fault::ListingLeavesOutAFile << "20240215 002 Fix.rtf: in the folder but not in files.txt"
        << "HTTPS" << 1;
    QTest::addRow("listing names an absent file")
        << W << Fault::ListingNamesAbsentFile << "files.txt line 10: \"ghost.exe\" is not in the folder"
        << "" << 1;
    QTest::addRow("listing empty line") << W << Fault::ListingEmptyLine << "files.txt line 1: empty line"
                                        << "run fails" << 1;
    QTest::addRow("listing names a file twice")
        << W << Fault::ListingTwice << "files.txt line 10: \"20240101 001 Base.exe\" is listed twice"
        << "" << 1;
    // Without files.txt, check reports no problem and prints only a note, so this listing fault
    // counts 0 problems.
    QTest::addRow("no listing") << W << Fault::ListingMissing << QString() << QString() << 0;

    const Folder D = Folder::Dos;
    QTest::addRow("dos, clean") << D << Fault::None << QString() << QString() << 0;
    QTest::addRow("archive name of eleven characters") << D << Fault::ArchiveNameTooLong << "512_041.ZIP: never fetched"
                                                       << "exactly ten characters" << 1;
    QTest::addRow("archive version not digits") << D << Fault::ArchiveNotDigits << "5X2_04.ZIP: never fetched"
                                                << "are digits" << 1;
    QTest::addRow("control file twice") << D << Fault::ControlFileTwice
                                        << "upit.bat: never fetched: \"UPIT.BAT\" is fetched"
                                        << "" << 1;
    QTest::addRow("control file unsigned") << D << Fault::ControlFileUnsigned << "UPIT.BAT: no signature"
                                           << "" << 1;
    QTest::addRow("archive without notes") << D << Fault::ArchiveWithoutNotes << "513_00.ZIP: no release notes"
                                           << "" << 1;
    QTest::addRow("stray file") << D << Fault::StrayFile << "readme.txt: never fetched"
                                << "UPGRADE.CTL" << 1;
    QTest::addRow("archive tampered") << D << Fault::ArchiveTampered << "513_00.ZIP: bad signature"
                                      << "" << 1;
    QTest::addRow("archive signed as a control file")
        << D << Fault::ArchiveAsControlFile << "UPIT.BAT: the signature was made for the file \"512_04.ZIP\""
        << "" << 1;

    const Folder S = Folder::SelfUpdate;
    QTest::addRow("self-update, clean") << S << Fault::None << QString() << QString() << 0;
    QTest::addRow("no Version") << S << Fault::NoVersion << "version.txt: no \"Version\" line"
                                << "Unable to check for newer versions" << 1;
    QTest::addRow("Version not a number")
        << S << Fault::VersionNotANumber << "version.txt: \"Version\" is \"12a\", not a whole number"
        << "" << 1;
    QTest::addRow("Version negative") << S << Fault::VersionNegative << "version.txt: \"Version\" is -5"
                                      << "never offered" << 1;
    // Two problem lines are expected here and in the next row; only one of them has to match
    // expected and fragment.
    QTest::addRow("no UpdateFileName") << S << Fault::NoUpdateFileName << "version.txt: no \"UpdateFileName\""
                                       << "cannot fetch its new build" << 2;
    QTest::addRow("UpdateFileName absent")
        << S << Fault::UpdateFileNameAbsent
        << "version.txt: \"UpdateFileName\" names \"tarnweld\", which is not in the folder"
        << "" << 2;
    QTest::addRow("Version above the program's build")
        << S << Fault::VersionAboveBuild << "marlowen: its build number is 1234, below \"Version\" 1235"
        << "fetches itself" << 1;
    QTest::addRow("program unsigned") << S << Fault::ProgramUnsigned << "marlowen: no signature"
                                      << "" << 1;
    QTest::addRow("self-update stray file")
        << S << Fault::SelfUpdateStrayFile << "notes.txt: not used by the self-update"
        << "" << 1;
}

// Builds the folder, breaks it, and rewrites files.txt unless the fault lies in the listing. It
// then runs check with the publisher's public key. The number of problem lines must equal
// problems, and the exit status must be 0 for a clean folder and 1 otherwise.
void TestAdminTool::checkFindsEachFault()
{
    QFETCH(Folder, folder);
    QFETCH(Fault, fault);
    QFETCH(QString, expected);
    QFETCH(QString, fragment);
    QFETCH(int, problems);

    makeFolder(folder);
    applyFault(fault);
    if (!isListingFault(fault))
        writeListing();

    QStringList args = {QStringLiteral("check"), m_dir->path(), QStringLiteral("--key"),
                        m_keys.filePath(QStringLiteral("publisher.pub"))};
    // Only the DOS folder names its edition; the Windows and self-update folders are checked
    // without --edition.
    if (folder == Folder::Dos)
        args << QStringLiteral("--edition") << QStringLiteral("keltados");
    const RunResult r = admin(args);
    const QStringList found = problemLines(r.out);
    QVERIFY2(found.size() == problems, qPrintable(r.out + r.err));
    QCOMPARE(r.exitCode, problems == 0 ? 0 : 1);
    if (problems == 0) {
        QVERIFY2(r.out.contains(QStringLiteral("No problems found")), qPrintable(r.out));
        if (fault == Fault::ListingMissing)
            QVERIFY2(r.out.contains(QStringLiteral("note: no files.txt")), qPrintable(r.out));
        return;
    }
    bool seen = false;
    // Passes as soon as any one problem line matches both the expected start and the fragment, so
    // the extra line in the two-problem rows need not match.
    for (const QString& line : found)
        seen = seen || (line.startsWith(QStringLiteral("problem: ") + expected) && line.contains(fragment));
    QVERIFY2(seen, qPrintable(r.out));
}

// Without --key, check cannot verify signatures. A missing signature is then no problem: the exit
// status stays 0, and a note gives the count, here 1 of 3 files.
void TestAdminTool::checkWithoutKeyNamesUnsignedFiles()
{
    makeFolder(Folder::Windows);
    QVERIFY(QFile::remove(path(QStringLiteral("20240215 001 Fix.exe.minisig"))));
    writeListing();
    const RunResult r = admin({QStringLiteral("check"), m_dir->path()});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(QStringLiteral("note: signatures not verified (give --key update.pub); 1 of 3 files")),
             qPrintable(r.out));
}

QTEST_GUILESS_MAIN(TestAdminTool)
#include "tst_admin_tool.moc"
