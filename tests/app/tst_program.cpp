// The marlowen program itself: it runs from its own folder, logs there, and
// a second copy ends at once while another holds the "Tarnweld" guard.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

class TestProgram : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void runsFromItsOwnFolderAndLogs();
    void secondCopyEndsSilently();
    void startLoadsNoImagePlugin();
    void unattendedStartReadsNoFonts();

private:
    int runProgram(const QStringList& args = {}, QByteArray* errors = nullptr, const QStringList& environment = {},
                   QByteArray* output = nullptr);
    QByteArray log() const;

    QTemporaryDir dir_;
    QString program_;
};

void TestProgram::initTestCase()
{
    QVERIFY(dir_.isValid());
#ifdef Q_OS_WIN
    // As in the package: the libraries and the Qt plugins beside the
    // program, which loads them from its own folder only (this test's folder
    // holds the same ones).
    program_ = dir_.filePath(QStringLiteral("marlowen.exe"));
    const QDir own(QCoreApplication::applicationDirPath());
    for (const QString& name : own.entryList({QStringLiteral("*.dll")}, QDir::Files))
        QVERIFY(QFile::copy(own.filePath(name), dir_.filePath(name)));
    for (const QString& plugins : {QStringLiteral("platforms"), QStringLiteral("sqldrivers")}) {
        QVERIFY(QDir(dir_.path()).mkpath(plugins));
        for (const QString& name : QDir(own.filePath(plugins)).entryList({QStringLiteral("*.dll")}, QDir::Files))
            QVERIFY(QFile::copy(own.filePath(plugins + QLatin1Char('/') + name),
                                dir_.filePath(plugins + QLatin1Char('/') + name)));
    }
    // The start checks refuse a folder that is not the administrators' own
    // (a temporary folder is its user's; Wine makes every file the Wine
    // user's): this start is the one an administrator allows.
    QFile ini(dir_.filePath(QStringLiteral("TARNWELD.INI")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[Identification]\r\nDisableVistaOrHigherCheck=1\r\n");
    ini.close();
#else
    program_ = dir_.filePath(QStringLiteral("marlowen"));
#endif
    QVERIFY(QFile::copy(QStringLiteral(MARLOWEN_EXE), program_));
}

int TestProgram::runProgram(const QStringList& args, QByteArray* errors, const QStringList& environment,
                            QByteArray* output)
{
    QProcess p;
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& pair : environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        p.setProcessEnvironment(env);
    }
    p.setWorkingDirectory(QDir::tempPath()); // not its own folder
    // Unattended: no message box may wait for a user.
    p.start(program_, args + QStringList{QStringLiteral("Unattended=TRUE")});
    if (!p.waitForFinished(30000))
        return -1;
    if (errors)
        *errors = p.readAllStandardError();
    if (output)
        *output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QByteArray TestProgram::log() const
{
    QFile f(dir_.filePath(QStringLiteral("TARNWELD.LOG")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestProgram::runsFromItsOwnFolderAndLogs()
{
    QFile::remove(dir_.filePath(QStringLiteral("TARNWELD.LOG")));
    // An edition it does not know: start-up passes, the run fails (status 1).
    QCOMPARE(runProgram({QStringLiteral("App=KELTA32"), QStringLiteral("Ftp=h"), QStringLiteral("Dir=d")}), 1);
    const QByteArray text = log();
    QVERIFY2(text.contains(": Auto-Update utility starting\r\n"), text.constData());
    QVERIFY(text.contains(" AM: \r\n") || text.contains(" PM: \r\n")); // the empty first line
}

void TestProgram::secondCopyEndsSilently()
{
    QFile::remove(dir_.filePath(QStringLiteral("TARNWELD.LOG")));
    QProcess holder;
    holder.start(QStringLiteral(GUARD_HOLDER_EXE), {QStringLiteral("Tarnweld")});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));

    // Unattended, a second copy tells its caller with status 5 and logs nothing.
    QCOMPARE(runProgram(), 5);
    QVERIFY(!QFile::exists(dir_.filePath(QStringLiteral("TARNWELD.LOG"))));

    // A first copy that dies never locks the others out.
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    // Not launched by the host: a fatal start-up condition (status 3).
    QCOMPARE(runProgram(), 3);
    QVERIFY(log().contains("ERROR: Program was launched independently"));
}

// Start-up, up to the window and the edition check, loads its platform
// plugin (unattended: the one that shows nothing and has no fonts, whatever
// the caller's environment asks) and no image-format plugin: none of its
// icons is read from a file.
void TestProgram::startLoadsNoImagePlugin()
{
    QByteArray errors;
#ifdef Q_OS_WIN
    // Windows' headless platform is the offscreen one; the caller asks for
    // the real window's, which is not even there. Qt logs to the debugger
    // on Windows unless told to use standard error.
    QCOMPARE(runProgram({QStringLiteral("App=KELTA32"), QStringLiteral("Ftp=h"), QStringLiteral("Dir=d")}, &errors,
                        {QStringLiteral("QT_DEBUG_PLUGINS=1"), QStringLiteral("QT_QPA_PLATFORM=windows"),
                         QStringLiteral("QT_FORCE_STDERR_LOGGING=1")}),
             1);
    QVERIFY2(errors.contains("qoffscreen.dll\" loaded library"), errors.left(2000).constData());
#else
    QCOMPARE(runProgram({QStringLiteral("App=KELTA32"), QStringLiteral("Ftp=h"), QStringLiteral("Dir=d")}, &errors,
                        {QStringLiteral("QT_DEBUG_PLUGINS=1"), QStringLiteral("QT_QPA_PLATFORM=offscreen")}),
             1);
    QVERIFY2(errors.contains("libqminimal.so\" loaded library"), errors.left(2000).constData());
    QVERIFY2(!errors.contains("libqoffscreen.so\" loaded library"), errors.left(2000).constData());
#endif
    QVERIFY2(!errors.contains("/imageformats/"), errors.left(4000).constData());
    QVERIFY2(log().contains("Application not specified"), log().constData());
}

// An unattended run, up to its edition check, reads neither the font
// configuration nor a font: fontconfig, asked to (FC_DEBUG), would name each
// configuration file it loads on standard output.
void TestProgram::unattendedStartReadsNoFonts()
{
#ifdef Q_OS_WIN
    QSKIP("fontconfig is the POSIX font configuration; Windows has none");
#endif
    QByteArray errors;
    QByteArray output;
    QCOMPARE(runProgram({QStringLiteral("App=KELTA32"), QStringLiteral("Ftp=h"), QStringLiteral("Dir=d")}, &errors,
                        {QStringLiteral("FC_DEBUG=1024"), QStringLiteral("QT_QPA_PLATFORM=offscreen")}, &output),
             1);
    QVERIFY2(!output.contains("Loading config file") && !errors.contains("Loading config file"),
             output.left(2000).constData());
    QVERIFY2(log().contains("Application not specified"), log().constData());
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
