// The parts of the self-update that need no server: the self-update folder's
// path, "version.txt", the check of the file it names, the argument quoting,
// and the restart scripts (the POSIX one run for real against a process
// that it has to wait for).

#include "SelfUpdate.h"
#include "ServerFixtures.h"
#include "Settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives an empty array when the file cannot be opened, so a missing file compares equal to empty
// content and unequal to any expected text.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Arguments that a shell or cmd.exe would change if they were not written
// with care.
const QStringList Awkward{QStringLiteral("App=kelta32"),
                          QStringLiteral("Pass=a b%PATH%\"q\",c'd"),
                          QStringLiteral("Dir=$HOME `id` $(id)"),
                          QStringLiteral("Empty="),
                          QString(),
                          QStringLiteral("Star=* ?"),
                          QStringLiteral("Semi=x;y&z|w<v>u^t!s"),
                          QStringLiteral("Tab=a\tb"),
                          QStringLiteral("Line=one\ntwo")};

} // namespace

// Each slot that has a matching _data slot runs once per row added there, and QFETCH picks that
// row's columns by name.
class TestSelfUpdateParts : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test function; normalizeFolderPath sets the global check path, so clearing
    // it keeps later tests on an empty path.
    void cleanup() { Settings.AutoUpdateExeCheckPath.clear(); }

    void normalizeFolderPath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("checkPath");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("expected");
        // With an empty base and an empty check path, the expected result is the fallback name
        // passed as the second argument, alone.
        QTest::addRow("server default") << ""
                                        << ""
                                        << "/"
                                        << "tarnweld";
        // Outer separators are stripped, doubled ones collapse, and backslashes become the given
        // separator: "\self/update\\" gives "self/update".
        QTest::addRow("server, mixed and outer separators") << ""
                                                            << "\\self/update\\\\"
                                                            << "/"
                                                            << "self/update";
        // A check path of separators only gives an empty result, not the fallback name.
        QTest::addRow("server, only separators") << ""
                                                 << "/\\/"
                                                 << "/"
                                                 << "";
        // The leading "/" of a POSIX base stays, and the base's own trailing separator is not
        // doubled when the name is joined.
        QTest::addRow("posix root kept") << "/srv/updates/"
                                         << ""
                                         << "/"
                                         << "/srv/updates/tarnweld";
        QTest::addRow("posix root, check path") << "/srv/updates/"
                                                << "/self\\new/"
                                                << "/"
                                                << "/srv/updates/self/new";
        QTest::addRow("base without trailing separator") << "/srv/updates"
                                                         << ""
                                                         << "/"
                                                         << "/srv/updates/tarnweld";
        // The leading double backslash of a Windows share survives the collapsing, and the check
        // path replaces the fallback name.
        QTest::addRow("windows share kept") << "\\\\server\\share\\"
                                            << "/self/"
                                            << "\\"
                                            << "\\\\server\\share\\self";
        QTest::addRow("windows drive, mixed") << "D:\\Updates\\"
                                              << "a/b\\c/"
                                              << "\\"
                                              << "D:\\Updates\\a\\b\\c";
    }

    void normalizeFolderPath()
    {
        QFETCH(QString, base);
        QFETCH(QString, checkPath);
        QFETCH(QString, separator);
        QFETCH(QString, expected);
        // NormalizeFolderPath takes the check path from this global setting rather than from an
        // argument, so it must be set before the call.
        Settings.AutoUpdateExeCheckPath = checkPath;
        QCOMPARE(NormalizeFolderPath(base, QStringLiteral("tarnweld"), separator), expected);
    }

    void readVersionFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<QString>("fileName");
        QTest::addRow("both, CR LF") << QByteArray("Version=12\r\nUpdateFileName=marlowen\r\n") << qint64(12)
                                     << "marlowen";
        QTest::addRow("any case, blanks, other lines")
            << QByteArray("# newest\nVERSION = 7 \nupdatefilename= Marlowen.exe\nNotes=x\n") << qint64(7)
            << "Marlowen.exe";
        QTest::addRow("version missing") << QByteArray("UpdateFileName=marlowen\n") << qint64(-1) << "marlowen";
        QTest::addRow("letters") << QByteArray("Version=1.0.0.7\nUpdateFileName=marlowen\n") << qint64(-1)
                                 << "marlowen";
        QTest::addRow("empty value") << QByteArray("Version=\n") << qint64(-1) << "";
        QTest::addRow("first line of a name counts") << QByteArray("Version=3\nVersion=9\n") << qint64(3) << "";
        QTest::addRow("empty file") << QByteArray() << qint64(-1) << "";
    }

    void readVersionFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, version);
        QFETCH(QString, fileName);
        // The folder and the version file in it are removed when dir leaves scope at the end of
        // each row.
        QTemporaryDir dir;
        fixtures::WriteTestFile(dir.filePath("version.txt"), content);
        const VersionFileInfo info = ReadVersionFile(dir.filePath("version.txt"));
        QCOMPARE(info.Version, version);
        QCOMPARE(info.UpdateFileName, fileName);
        // A file that does not exist reads as version -1, the same as a file with no usable
        // version.
        QCOMPARE(ReadVersionFile(dir.filePath("missing.txt")).Version, qint64(-1));
    }

    // Only the exact program name is accepted, with case ignored on Windows alone. Dot names, path
    // separators, a drive colon and line breaks are all refused.
    void ownProgramName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("same") << "marlowen" << true;
        QTest::addRow("other name") << "marlowen-old" << false;
#ifdef Q_OS_WIN
        QTest::addRow("other case") << "MARLOWEN" << true;
#else
        QTest::addRow("other case") << "MARLOWEN" << false;
#endif
        QTest::addRow("empty") << "" << false;
        QTest::addRow("dot") << "." << false;
        QTest::addRow("dot dot") << ".." << false;
        QTest::addRow("relative path") << "../marlowen" << false;
        QTest::addRow("backslash path") << "..\\marlowen" << false;
        QTest::addRow("absolute path") << "/usr/bin/marlowen" << false;
        QTest::addRow("drive") << "C:marlowen" << false;
        QTest::addRow("line break") << "marlowen\n" << false;
    }

    void ownProgramName()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QCOMPARE(IsOwnProgramName(name, QStringLiteral("marlowen")), accepted);
    }

    void restartArguments()
    {
        const QStringList params{QStringLiteral("App=kelta32"), QStringLiteral("Pass=a b")};
        // "Restart=TRUE" always comes first and the passed parameters follow in order. "Local="
        // with the folder exactly as given, trailing slash included, is added only when the first
        // argument is true.
        QCOMPARE(RestartArguments(false, QString(), params), (QStringList{"Restart=TRUE", "App=kelta32", "Pass=a b"}));
        QCOMPARE(RestartArguments(true, QStringLiteral("/mnt/update disc/"), params),
                 (QStringList{"Restart=TRUE", "Local=/mnt/update disc/", "App=kelta32", "Pass=a b"}));
    }

    // Percent signs are always doubled, even unquoted. Blanks, commas, quotes, &, |, <, >, ^ or an
    // empty argument make the whole argument quoted, with inner quotes doubled.
    void quoteBatchArgument_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("written");
        QTest::addRow("plain") << "App=kelta32"
                               << "App=kelta32";
        QTest::addRow("percent doubled") << "Pass=100%x%"
                                         << "Pass=100%%x%%";
        QTest::addRow("blank") << "Pass=a b"
                               << "\"Pass=a b\"";
        QTest::addRow("comma kept") << "Pass=a,b"
                                    << "\"Pass=a,b\"";
        QTest::addRow("inner quote doubled") << "Pass=a\"b"
                                             << "\"Pass=a\"\"b\"";
        QTest::addRow("ampersand") << "Pass=a&b"
                                   << "\"Pass=a&b\"";
        QTest::addRow("pipe and redirection") << "Pass=a|b<c>d"
                                              << "\"Pass=a|b<c>d\"";
        QTest::addRow("caret") << "Pass=a^b"
                               << "\"Pass=a^b\"";
        QTest::addRow("empty") << ""
                               << "\"\"";
        QTest::addRow("trailing backslash of a quoted folder") << "Local=C:\\My Updates\\"
                                                               << "\"Local=C:\\My Updates\"\\";
        QTest::addRow("trailing backslashes of a quoted share") << "Local=\\\\srv\\My Updates\\\\"
                                                                << "\"Local=\\\\srv\\My Updates\"\\\\";
        // A backslash directly before a quote is doubled, then the quote itself is doubled, giving
        // a\\""b inside the quotes.
        QTest::addRow("backslash before a quote") << "Pass=a\\\"b c"
                                                  << "\"Pass=a\\\\\"\"b c\"";
        // With nothing to quote, backslashes, including trailing ones, are written unchanged.
        QTest::addRow("backslashes elsewhere kept") << "Local=\\\\srv\\share\\"
                                                    << "Local=\\\\srv\\share\\";
        QTest::addRow("all at once") << "Pass=a b%PATH%\"q\",c"
                                     << "\"Pass=a b%%PATH%%\"\"q\"\",c\"";
    }

    void quoteBatchArgument()
    {
        QFETCH(QString, argument);
        QFETCH(QString, written);
        QCOMPARE(QuoteBatchArgument(argument), written);
    }

    // The expected Windows script takes the target folder as %1, the program name as %2 and the
    // update folder as %3. It deletes the old file, retries up to 60 times with a ping pause of
    // about one second between tries, then copies the new file into place and starts it with the
    // quoted arguments.
    void batchScript()
    {
        const QString script = RestartBatchScript(
            RestartArguments(true, QStringLiteral("D:\\Update Disc\\"), {QStringLiteral("Pass=a b%,\"c\"")}));
        QVERIFY(script.endsWith(QStringLiteral("\r\n")));
        // Catches any line feed not preceded by a carriage return, so every line must end in CR
        // LF.
        QVERIFY(!script.contains(QRegularExpression(QStringLiteral("[^\r]\n"))));
        // SkipEmptyParts drops the empty piece after the final CR LF, so lines.last() is the last
        // real line.
        const QStringList lines = script.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        // Quoted paths, no outside command, a bounded loop with a pause.
        QVERIFY(!script.contains(QStringLiteral("delfile")));
        QVERIFY(lines.contains(QStringLiteral(":tryagain")));
        QVERIFY(lines.contains(QStringLiteral("if exist \"%~1%~2\" del /f /q \"%~1%~2\" >nul 2>&1")));
        QVERIFY(lines.contains(QStringLiteral("if not exist \"%~1%~2\" goto replace")));
        // This bounds the wait: after 60 tries the script gives up instead of looping for ever.
        QVERIFY(lines.contains(QStringLiteral("if %tries% geq 60 exit")));
        QVERIFY(lines.contains(QStringLiteral("ping -n 2 127.0.0.1 >nul")));
        QVERIFY(lines.contains(QStringLiteral("copy \"%~3%~2\" \"%~1%~2\" /y >nul")));
        // The give-up exit comes before the copy, the start after it.
        const qsizetype giveUp = lines.indexOf(QStringLiteral("if %tries% geq 60 exit"));
        const qsizetype copy = lines.indexOf(QStringLiteral("copy \"%~3%~2\" \"%~1%~2\" /y >nul"));
        // The give-up exit must come before the copy, so a process that never ends leaves the old
        // program in place.
        QVERIFY(giveUp < copy);
        // The restart line follows the copy directly. It carries the Local folder's trailing
        // backslash outside the quotes and the percent sign and quotes doubled.
        QCOMPARE(lines.at(copy + 1),
                 QStringLiteral("\"%~1%~2\" Restart=TRUE \"Local=D:\\Update Disc\"\\ \"Pass=a b%%,\"\"c\"\"\""));
        QCOMPARE(lines.last(), QStringLiteral("exit"));
        // A line break cannot be carried on a batch line: no script at all.
        QVERIFY(RestartBatchScript({QStringLiteral("Restart=TRUE"), QStringLiteral("Pass=a\r\ndel *")}).isEmpty());
    }

    void quoteShellArgument()
    {
        // Single quotes hold everything literally for sh. An inner quote becomes '\'' (close,
        // escaped quote, reopen), and an empty argument becomes ''.
        QCOMPARE(QuoteShellArgument(QStringLiteral("a b")), QStringLiteral("'a b'"));
        QCOMPARE(QuoteShellArgument(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
        QCOMPARE(QuoteShellArgument(QString()), QStringLiteral("''"));
    }

    // The script waits for the process it replaces, puts the new file in
    // place and starts it with every argument whole.
    void shellScriptReplacesAndRestarts()
    {
        QTemporaryDir dir;
        // The blank in the folder name checks that the script quotes its own folder arguments too.
        const QString folder = dir.path() + "/program folder/";
        QVERIFY(QDir().mkpath(folder + "updates"));
        fixtures::WriteTestFile(folder + "marlowen", "old program");
        // The "new program" records its folder and its arguments.
        fixtures::WriteTestFile(
            folder + "updates/marlowen",
            "#!/bin/sh\npwd > started.txt\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> arguments.bin\n");
        // Passing the Awkward list checks that blanks, shell metacharacters, an empty argument, a
        // tab and a newline all reach the new program unchanged.
        const QStringList arguments = RestartArguments(true, folder + "source dir/", Awkward);
        fixtures::WriteTestFile(folder + "update.sh", RestartShellScript(arguments).toUtf8());

        QProcess old;
        old.start("sleep", {"30"});
        QVERIFY(old.waitForStarted());
        QProcess script;
        // The script's arguments are: target folder, program name, update folder relative to the
        // target folder, and the PID to wait for.
        script.start("/bin/sh",
                     {folder + "update.sh", folder, "marlowen", "./updates/", QString::number(old.processId())});
        QVERIFY(script.waitForStarted());
        // While the old process runs nothing changes.
        QVERIFY(!script.waitForFinished(1500));
        QCOMPARE(readFile(folder + "marlowen"), QByteArray("old program"));
        QVERIFY(!QFile::exists(folder + "arguments.bin"));

        // Killing the old process is what lets the script move on to the copy.
        old.kill();
        QVERIFY(old.waitForFinished());
        QVERIFY(script.waitForFinished(10000));
        QCOMPARE(script.exitStatus(), QProcess::NormalExit);
        QCOMPARE(script.exitCode(), 0);
        QCOMPARE(readFile(folder + "marlowen"), readFile(folder + "updates/marlowen"));
        QVERIFY(QFileInfo(folder + "marlowen").isExecutable());
        // The temporary .marlowen.new must be gone, so it was renamed over the program rather than
        // left behind.
        QVERIFY(!QFile::exists(folder + ".marlowen.new"));
        // started.txt lies in the target folder and holds its path, so the new program is started
        // with the target folder as working directory.
        QCOMPARE(readFile(folder + "started.txt").trimmed(), QDir(folder).canonicalPath().toUtf8());
        QByteArray expected;
        // Each argument ends in a NUL byte, matching the printf '%s\0' of the recording program,
        // so arguments holding blanks or newlines still compare exactly.
        for (const QString& a : arguments)
            expected += a.toUtf8() + '\0';
        QCOMPARE(readFile(folder + "arguments.bin"), expected);
    }

    // A process that has ended but not yet been collected by its parent
    // counts as ended.
    void shellScriptTreatsUncollectedProcessAsEnded()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/";
        QVERIFY(QDir().mkpath(folder + "updates"));
        fixtures::WriteTestFile(folder + "marlowen", "old");
        fixtures::WriteTestFile(folder + "updates/marlowen", "#!/bin/sh\ntouch started\n");
        fixtures::WriteTestFile(folder + "update.sh", RestartShellScript({"Restart=TRUE"}).toUtf8());
        // The child exits at once, but the parent does not wait for it yet, so its PID stays in
        // use as a zombie. A plain existence check on the PID would keep the script waiting.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        QVERIFY(child > 0);
        // Gives the child time to exit before the script starts.
        QTest::qWait(200); // now a zombie of this test
        QProcess script;
        script.start("/bin/sh", {folder + "update.sh", folder, "marlowen", "./updates/", QString::number(child)});
        const bool finished = script.waitForFinished(5000);
        ::waitpid(child, nullptr, 0);
        QVERIFY(finished);
        QCOMPARE(script.exitCode(), 0);
        QVERIFY(QFile::exists(folder + "started"));
    }

    // A copy that fails leaves the old program untouched and starts nothing.
    void shellScriptKeepsOldProgramWhenCopyFails()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/";
        fixtures::WriteTestFile(folder + "marlowen", "old");
        fixtures::WriteTestFile(folder + "update.sh", RestartShellScript({"Restart=TRUE"}).toUtf8());
        QProcess script;
        // The updates folder is never created here, so the copy has no source.
        script.start("/bin/sh", {folder + "update.sh", folder, "marlowen", "./updates/", "999999999"});
        QVERIFY(script.waitForFinished(5000));
        // A failed copy must give a non-zero exit code as well as leave the old file.
        QVERIFY(script.exitCode() != 0);
        QCOMPARE(readFile(folder + "marlowen"), QByteArray("old"));
    }

    // The new program file reaches the disk before it takes the old one's
    // name, and the folder after the rename: a power loss leaves the old
    // program or the whole new one, never an empty file.
    void shellScriptFlushesAroundTheRename()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/";
        QVERIFY(QDir().mkpath(folder + "updates"));
        QVERIFY(QDir().mkpath(folder + "bin"));
        fixtures::WriteTestFile(folder + "marlowen", "old");
        fixtures::WriteTestFile(folder + "updates/marlowen", "#!/bin/sh\nexit 0\n");
        // A sync that notes what it was given and what the program file held then.
        fixtures::WriteTestFile(folder + "bin/sync",
                                "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(head -c 3 marlowen)\" >> sync.log\n"
                                "exec /bin/sync \"$@\"\n");
        // Owner read and execute only, so the shell can run the wrapper.
        QFile::setPermissions(folder + "bin/sync", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        fixtures::WriteTestFile(folder + "update.sh", RestartShellScript({"Restart=TRUE"}).toUtf8());
        QProcess script;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Putting bin first in PATH makes the script's sync call find the recording wrapper, which
        // then hands over to the real /bin/sync.
        environment.insert("PATH", folder + "bin:" + environment.value("PATH"));
        script.setProcessEnvironment(environment);
        script.start("/bin/sh", {folder + "update.sh", folder, "marlowen", "./updates/", "999999999"});
        QVERIFY(script.waitForFinished(10000));
        QCOMPARE(script.exitCode(), 0);
        // The first sync gets "-- .marlowen.new" while marlowen still starts "old", so it happens
        // before the rename. The second gets "-- ." once marlowen starts "#!/", after the rename.
        QCOMPARE(readFile(folder + "sync.log"), QByteArray("-- .marlowen.new|old\n-- .|#!/\n"));
    }
};

// Builds main on QCoreApplication without a GUI; the event loop behind QProcess and qWait still
// runs.
QTEST_GUILESS_MAIN(TestSelfUpdateParts)
#include "tst_selfupdate_parts.moc"
