// The Windows hand-over under Wine: UPDATE.BAT, started hidden and detached
// through the platform layer's Win32 start (built with MinGW for the test),
// deletes the old program, copies the new one over it and starts it; the new
// program (a small MinGW program that writes down its arguments) must
// receive every argument whole, as the program itself reads its command
// line (the platform layer's splitter) and as the C runtime reads it.

#include "SelfUpdate.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The program's own reading first, then the C runtime's, after a line "--".
const char EchoArguments[] = "#include \"os/ProcessEnvironment.h\"\n"
                             "#include <stdio.h>\n"
                             "int main(int argc, char** argv) {\n"
                             "    FILE* f = fopen(\"arguments.txt.part\", \"wb\");\n"
                             "    for (const auto& a : sys::commandLineArguments(argc, argv)) {\n"
                             "        fputs(a.c_str(), f); fputc('\\n', f); }\n"
                             "    fputs(\"--\\n\", f);\n"
                             "    for (int i = 1; i < argc; ++i) { fputs(argv[i], f); fputc('\\n', f); }\n"
                             "    fclose(f);\n"
                             "    return rename(\"arguments.txt.part\", \"arguments.txt\");\n"
                             "}\n";

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The Windows name Wine gives a POSIX path (drive Z: is the root).
QString wineName(const QString& path)
{
    return QStringLiteral("Z:") + QDir::toNativeSeparators(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

} // namespace

class TestSelfUpdateWine : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString wine_;
    QString gcc_;
    QString gxx_;
    QProcessEnvironment env_;

    bool compile(const QString& compiler, const QStringList& args, QString* error)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(compiler, args);
        if (!p.waitForFinished(180000) || p.exitCode() != 0) {
            *error = QString::fromLocal8Bit(p.readAll());
            return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        wine_ = QStandardPaths::findExecutable("wine64");
        if (wine_.isEmpty())
            wine_ = QStandardPaths::findExecutable("wine");
        if (wine_.isEmpty())
            wine_ = QStandardPaths::findExecutable("wine64", {"/usr/lib/wine"});
        gcc_ = QStandardPaths::findExecutable("x86_64-w64-mingw32-gcc");
        gxx_ = QStandardPaths::findExecutable("x86_64-w64-mingw32-g++");
        if (wine_.isEmpty() || gcc_.isEmpty() || gxx_.isEmpty())
            MARLOWEN_SKIP_OR_FAIL("Wine and the MinGW compilers are needed");
        QVERIFY(dir_.isValid());
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("WINEPREFIX", dir_.filePath("prefix"));
        env_.insert("WINEDEBUG", "-all");
        env_.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
        env_.insert("DISPLAY", "");
    }

    void cleanupTestCase()
    {
        if (wine_.isEmpty())
            return;
        QProcess server;
        server.setProcessEnvironment(env_);
        server.start(QFileInfo(wine_).path() + "/wineserver", {"-k"});
        server.waitForFinished(30000);
    }

    void batchScriptHandsOverWithArgumentsWhole()
    {
        const QString program = dir_.filePath("program") + "/";
        QVERIFY(QDir().mkpath(program + "updates"));
        QString error;
        {
            QFile source(dir_.filePath("echo.cpp"));
            QVERIFY(source.open(QIODevice::WriteOnly));
            source.write(EchoArguments);
        }
        QVERIFY2(compile(gxx_,
                         {"-std=c++20", "-I" MARLOWEN_SOURCE_DIR "/src/system", dir_.filePath("echo.cpp"),
                          MARLOWEN_SOURCE_DIR "/src/system/os/win32/ProcessEnvironmentWin32.cpp",
                          MARLOWEN_SOURCE_DIR "/src/system/os/CommandLine.cpp", "-static", "-o",
                          program + "updates/marlowen.exe", "-luser32", "-ladvapi32", "-lversion"},
                         &error),
                 qPrintable(error));
        QVERIFY2(compile(gxx_,
                         {"-std=c++20", "-I" MARLOWEN_SOURCE_DIR "/src/system",
                          MARLOWEN_SOURCE_DIR "/tests/wizard/selfupdate_launcher_win.cpp",
                          MARLOWEN_SOURCE_DIR "/src/system/os/win32/DetachedWin32.cpp", "-static", "-o",
                          dir_.filePath("launcher.exe")},
                         &error),
                 qPrintable(error));
        {
            QFile old(program + "marlowen.exe");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("the old program");
        }

        // A folder with a blank and its closing backslash, as the local
        // source is passed on; backslashes elsewhere, before a blank.
        const QStringList arguments = RestartArguments(
            true, QStringLiteral("D:\\Update Disc\\"),
            {QStringLiteral("App=kelta32"), QStringLiteral("Pass=a b%PATH%\"q\",c&d|e<f>g^h"),
             QStringLiteral("User=o'neil"), QStringLiteral("Empty="), QString(), QStringLiteral("Dir=site1"),
             QStringLiteral("Ftp=\\\\srv\\a b\\\\c"), QStringLiteral("Database=C:\\data\\\\")});
        {
            QFile script(program + "UPDATE.BAT");
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(RestartBatchScript(arguments).toLatin1());
        }
        {
            QFile command(dir_.filePath("command.txt"));
            QVERIFY(command.open(QIODevice::WriteOnly));
            command.write(RestartBatchCommand(wineName(program), "marlowen.exe").toLatin1());
        }

        QProcess launcher;
        launcher.setProcessEnvironment(env_);
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(wine_,
                       {dir_.filePath("launcher.exe"), wineName(dir_.filePath("command.txt")), wineName(program)});
        QVERIFY(launcher.waitForFinished(300000));
        QVERIFY2(launcher.exitCode() == 0, launcher.readAll().constData());

        QElapsedTimer timer;
        timer.start();
        while (!QFile::exists(program + "arguments.txt") && timer.elapsed() < 60000)
            QTest::qWait(200);
        QVERIFY2(QFile::exists(program + "arguments.txt"), "the new program did not start");
        QCOMPARE(readFile(program + "marlowen.exe"), readFile(program + "updates/marlowen.exe"));
        const QStringList seen = QString::fromLatin1(readFile(program + "arguments.txt")).split('\n');
        const qsizetype split = seen.indexOf("--");
        QVERIFY(split >= 0);
        // The program's own reading drops every double quote, as it did
        // reading the first copy's command line: no argument it passes on
        // holds one.
        QStringList own = arguments;
        own.replaceInStrings("\"", "");
        QCOMPARE(seen.mid(0, split), own);
        QCOMPARE(seen.mid(split + 1).join('\n'), arguments.join('\n') + '\n');
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdateWine)
#include "tst_selfupdate_wine.moc"
