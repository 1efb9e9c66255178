// The update run without the main window: a small view records what the run
// asks of the window while the real sequences run against a local source.

#include "WizardFixture.h"

#include "FreePort.h"
#include "ServerFixtures.h"
#include "TestSupport.h"
#include "Settings.h"
#include "Utilities.h"
#include "os/Timing.h"

#include "Dm.h"
#include "QentFolderScanner.h"
#include "QentQuery.h"
#include "QentStatusBar.h"
#include "ReleaseNotesAssembly.h"
#include "TransferDisplay.h"
#include "UpdateRun.h"

#include <QAction>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QLabel>
#include <QStackedWidget>
#include <QTextEdit>

#include <signal.h>

namespace {

// The scanner's progress display; Advanced runs at each piece moved.
class TestDisplay final : public TransferDisplay {
public:
    void StartBusy() override {}
    void StopBusy() override {}
    void ShowBytesPane() override {}
    // The one hook this display offers: it runs Advanced, if set, so a test can act at the first
    // piece a transfer moves.
    void AdvanceProgress(qint64) override
    {
        if (Advanced)
            Advanced();
    }
    void ShowBytesCount(qint64) override {}
    // Empty unless a test sets it, which leaves AdvanceProgress doing nothing.
    std::function<void()> Advanced;
};

// The window's part of a run, as plain records.
class TestView final : public RunView {
public:
    // The run's calls for the notes reach the run, as in the window.
    void Attach(TUpdateRun& Run)
    {
        // Built again for each run, since the notes services come from that run; the nullptr fills
        // the one slot this view has no widget for.
        FNotes = std::make_unique<ReleaseNotesAssembly>(
            ReleaseNotesAssembly::Widgets{&FReleaseNotes, &FHeading, &FPrint, &FPanel, nullptr}, Run.NotesServices());
    }

    // Pages records changes only: selecting the page already shown adds nothing, and MainPage
    // starts at Welcome.
    void SelectMainPage(const QString& Name) override
    {
        if (Name != MainPage)
            Pages << Name;
        MainPage = Name;
    }
    void SelectFinishPage(const QString& Name) override { FinishPage = Name; }
    // Called by the run while it waits: Qt events are delivered first, then the test's hook runs,
    // then SilentAbort is thrown if AbortRequested is set, which is how exitUnwindsTheSequence
    // unwinds the run.
    void ProcessMessages() override
    {
        QCoreApplication::processEvents();
        if (OnProcessMessages)
            OnProcessMessages();
        if (AbortRequested)
            throw SilentAbort{};
    }
    void SetUpdateEnabled(bool Enabled) override { UpdateEnabled = Enabled; }
    // Calls keeps these as text in call order, so a test can compare the exact sequence of window
    // changes.
    void SetCancelVisible(bool Visible) override { Calls << (Visible ? "cancel shown" : "cancel hidden"); }
    void SetInstallerRunning(bool Running) override { Calls << (Running ? "installer running" : "installer ended"); }
    void ShowReleaseNotesAction() override { Calls << "release notes offered"; }
    void FocusFinish() override { Calls << "finish focused"; }
    void SetConnectHeading(const QString& Text) override { Heading = Text; }
    // FNotes is null until Attach, so Attach must come before anything asks for the notes.
    ReleaseNotesAssembly& Notes() override { return *FNotes; }
    TransferDisplay* ScannerDisplay() override { return &Display; }
    // Null unless a test sets Bar, as failureTable does with a bar of its own.
    tQentStatusBar* StatusBar() override { return Bar; }
    // A hand-over in these tests is a failure; qFatal ends the test program at once.
    [[noreturn]] void HandOver() override { qFatal("no hand-over expected"); }

    QString MainPage = QStringLiteral("Welcome");
    QStringList Pages;
    QString FinishPage;
    QString Heading;
    QStringList Calls;
    // Starts true so a test can see StartRun turn Update off.
    bool UpdateEnabled = true;
    bool AbortRequested = false;
    std::function<void()> OnProcessMessages;
    TestDisplay Display;
    tQentStatusBar* Bar = nullptr;
    // The notes text split on line feeds, e.g. one line "Update #1: " per update heading.
    QStringList NotesLines() const { return FReleaseNotes.toPlainText().split(QChar::LineFeed); }

private:
    QTextEdit FReleaseNotes;
    QLabel FHeading;
    QAction FPrint;
    QStackedWidget FPanel;
    std::unique_ptr<ReleaseNotesAssembly> FNotes;
};

} // namespace

// Each test builds a TUpdateRun around a TestView instead of the main window and calls StartRun,
// then RunConnectSequence, as the window would; results are read from the view's records, the
// logged messages and the history table.
class TestUpdateRun : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void localRunInstallsEveryPendingUpdate();
    void startFailures_data();
    void startFailures();
    void unsignedUpdateRefused_data();
    void unsignedUpdateRefused();
    void cancelledBeforeSelection();
    void checkInterrupted_data();
    void checkInterrupted();
    void failureTable_data();
    void failureTable();
    void downloadFailureSaysWhy_data();
    void downloadFailureSaysWhy();
    void lostHistoryFailsTheRun_data();
    void lostHistoryFailsTheRun();
    void cancelDuringReleaseNotes();
    void exitUnwindsTheSequence();
    void dosRunMovesArchives();

private:
    void addUpdate(const QString& edition, const QString& name, const QByteArray& behaviour);
    // A run of Edition over the local source, as a restarted copy starts it.
    std::unique_ptr<TUpdateRun> makeRun(const QString& edition, const QStringList& extraArgs = {});
    QStringList history();

    WizardFixture fx_;
    // Set only while failureTable's run exists, so the view's hook can reach that run; a scope
    // guard clears it before the run is destroyed.
    TUpdateRun* currentRun_ = nullptr;
    std::unique_ptr<Tdm> dm_;
    // Destroyed before dm_ in cleanup.
    std::unique_ptr<TestView> view_;
};

void TestUpdateRun::init()
{
    QVERIFY(fx_.setUp());
    // ProgramVersion=512_03 decides the DOS rows: 512_03.ZIP counts as installed and 512_04.ZIP as
    // newer.
    fx_.addIni("ProgramVersion=512_03\r\nWaitForDatabaseSeconds=0\r\n");
    // Loaded after the INI line is written, so the settings hold these values; tests that change
    // Settings later do so directly.
    LoadSettings();
    dm_ = std::make_unique<Tdm>();
    QCOMPARE(dm_->CreationError(), QString());
    view_ = std::make_unique<TestView>();
    // The version globals are set directly as well, 512 and 3, matching ProgramVersion=512_03.
    ProgramVersionMajor = 512;
    ProgramVersionMinor = 3;
}

void TestUpdateRun::cleanup()
{
    view_.reset();
    dm_.reset();
    fx_.tearDown();
}

void TestUpdateRun::addUpdate(const QString& edition, const QString& name, const QByteArray& behaviour)
{
    // Updates go to source/<edition>/site, matching Dir=site in every run's arguments.
    const QString folder = fx_.root() + "source/" + edition + "/site/";
    QDir().mkpath(folder);
    QByteArray bytes = behaviour;
    // Only an .EXE gets the sample installer in front of the behaviour text; archives, notes and
    // batch files hold the text alone, e.g. a ZIP holding just "newer".
    if (name.endsWith(".EXE")) {
        QFile self(SAMPLE_INSTALLER_EXE);
        QVERIFY(self.open(QIODevice::ReadOnly));
        bytes = self.readAll() + "\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + behaviour;
    }
    WizardFixture::writeFile(folder + name, bytes);
    // Owner execute permission is added to every file written here, installer or not.
    QFile::setPermissions(folder + name, QFile::permissions(folder + name) | QFileDevice::ExeOwner);
}

std::unique_ptr<TUpdateRun> TestUpdateRun::makeRun(const QString& edition, const QStringList& extraArgs)
{
    // Ftp=h and Dir=site fill the required arguments; the files come from the local source set
    // below.
    fx_.setArgs(QStringList{"App=" + edition, "Ftp=h", "Dir=site"} + extraArgs);
    auto run = std::make_unique<TUpdateRun>(*view_);
    view_->Attach(*run);
    run->SetHostEdition(edition);
    run->Reset();
    // Marked as version-checked after Reset; checkInterrupted, the test of the self-update check,
    // never makes this call.
    run->SetVersionChecked(true);
    run->UseLocalSource(fx_.root() + "source/");
    return run;
}

QStringList TestUpdateRun::history()
{
    QStringList rows;
    tQentTable* h = dm_->TableUpdateHistory;
    h->Refresh();
    // Each row as file name|result, e.g. "20240115 001 First.EXE|0"; the folder of the stored name
    // is dropped.
    for (h->First(); !h->Eof(); h->Next())
        rows << QFileInfo(h->FieldByName("UPDATE_FILE_NAME")->AsString()).fileName() + '|' +
                    h->FieldByName("UPDATE_RESULT_ID")->AsString();
    return rows;
}

// Two pending updates are installed, oldest first, each with its installer
// run under hidden Cancel; the run ends on Success with the notes offered.
void TestUpdateRun::localRunInstallsEveryPendingUpdate()
{
    // Written newest first, yet the history lists First before Second, so the install order does
    // not follow the order of writing.
    addUpdate("kelta32", "20240116 001 Second.EXE", "result=6\n");
    addUpdate("kelta32", "20240115 001 First.EXE", "result=0\n");
    auto run = makeRun("kelta32");

    // StartRun turns Update off in the view before the sequence starts.
    QVERIFY(run->StartRun());
    QVERIFY(!view_->UpdateEnabled);
    run->RunConnectSequence();

    QVERIFY2(!run->Failed(), qPrintable(fx_.logMessages().join('\n')));
    QVERIFY(!run->CancelRequested());
    QCOMPARE(run->InstalledCount(), 2);
    QCOMPARE(view_->MainPage, QString("Finish"));
    QCOMPARE(view_->FinishPage, QString("Success"));
    // Each installer is wrapped in the same four calls, Cancel hidden, installer running,
    // installer ended, Cancel shown; the notes are offered once, at the end.
    QCOMPARE(view_->Calls,
             QStringList({"cancel hidden", "installer running", "installer ended", "cancel shown", "cancel hidden",
                          "installer running", "installer ended", "cancel shown", "release notes offered"}));
    // Result 6 is recorded as it is and the run still ends on Success.
    QCOMPARE(history(), QStringList({"20240115 001 First.EXE|0", "20240116 001 Second.EXE|6"}));
    const QStringList log = fx_.logMessages();
    QVERIFY2(log.contains("Initiating update sequence"), qPrintable(log.join('\n')));
    QVERIFY(log.contains("Update file installation completed [Result = 6]"));
    QVERIFY(log.contains("No additional update files available"));
    // A local source makes no Internet probe.
    QVERIFY(!log.contains("Attempting to connect to the Internet"));
    // The Windows host's headings carry the number alone.
    const QStringList notes = view_->NotesLines();
    QVERIFY2(notes.contains("Update #1: ") && notes.contains("Update #2: "), qPrintable(notes.join('\n')));
}

void TestUpdateRun::startFailures_data()
{
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("line");
    // This row has no Dir= argument.
    QTest::addRow("no folder name") << "kelta32" << QStringList{"App=kelta32", "Ftp=h"} << true
                                    << "ERROR: FTP directory not specified on command line";
    // The upper-case KELTA32 gets the invalid-application error, while lower-case kelta32 runs
    // elsewhere in this file.
    QTest::addRow("unknown edition") << "KELTA32" << QStringList{"App=KELTA32", "Ftp=h", "Dir=site"} << true
                                     << "ERROR: Application not specified on command line or invalid [KELTA32]";
    // Three probes of a closed loopback port, then the run fails.
    QTest::addRow("Internet unreachable") << "kelta32" << QStringList{"App=kelta32", "Ftp=h", "Dir=site"} << false
                                          << "ERROR: Unable to connect to the Internet";
}

void TestUpdateRun::startFailures()
{
    QFETCH(QString, edition);
    QFETCH(QStringList, args);
    QFETCH(bool, local);
    QFETCH(QString, line);
    fx_.setArgs(args);
    TUpdateRun run(*view_);
    view_->Attach(run);
    run.SetHostEdition(edition);
    run.Reset();
    // Only rows marked local read the local source; the third row goes through the network probe
    // instead.
    if (local)
        run.UseLocalSource(fx_.root() + "source/");

    // Every row fails inside StartRun itself, lands on Finish with ConnectFailed and turns Update
    // back on.
    QVERIFY(!run.StartRun());
    QVERIFY(run.Failed());
    QCOMPARE(view_->MainPage, QString("Finish"));
    QCOMPARE(view_->FinishPage, QString("ConnectFailed"));
    QVERIFY(view_->UpdateEnabled);
    const QStringList log = fx_.logMessages();
    QVERIFY2(log.contains(line), qPrintable(log.join('\n')));
    if (!local) {
        const QStringList probes{"Attempting to connect to the Internet",
                                 "Attempting to connect to the Internet (2nd attempt)",
                                 "Attempting to connect to the Internet (3rd attempt)"};
        // The three probes must appear in a row, starting with the unnumbered first attempt.
        const qsizetype first = log.indexOf(probes.first());
        QVERIFY(first >= 0);
        QCOMPARE(log.mid(first, 3), probes);
    }
}

void TestUpdateRun::unsignedUpdateRefused_data()
{
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QString>("name");
    QTest::addRow("update") << "kelta32"
                            << "20240115 001 First.EXE";
    QTest::addRow("download") << "keltados"
                              << "512_04.ZIP";
}

// With the public key beside the program, an update without its signature
// fails the run: nothing is installed or handed on, the download is gone, and
// the DOS host learns of the failure from its error file.
void TestUpdateRun::unsignedUpdateRefused()
{
    QFETCH(QString, edition);
    QFETCH(QString, name);
    addUpdate(edition, name, "result=0\n");
    // The upgrade folder is made so the DOS row can write its error file there and the folder can
    // be listed.
    QDir().mkpath(fx_.root() + "upgrade");
    WizardFixture::writeFile(fx_.program() + "update.pub", "untrusted comment: key\nRWQ=\n");
    auto run = makeRun(edition);
    QVERIFY(run->StartRun());
    run->RunConnectSequence();
    const QStringList log = fx_.logMessages();
    QVERIFY2(run->Failed(), qPrintable(log.join('\n')));
    QCOMPARE(run->InstalledCount(), 0);
    QCOMPARE(view_->MainPage, QString("Finish"));
    QVERIFY(history().isEmpty());
    QVERIFY(!QFile::exists(fx_.program() + "updates/" + name));
    // Matched on the start only: the line begins with the file name in brackets and goes on with
    // more text.
    QVERIFY2(std::any_of(log.begin(), log.end(),
                         [&name](const QString& l) {
                             return l.startsWith("ERROR: The update file [" + name + "] is not used");
                         }),
             qPrintable(log.join('\n')));
    if (edition == "keltados") {
        // Only the error file is in upgrade; the refused archive was not moved there.
        QVERIFY(QDir(fx_.root() + "upgrade").entryList(QDir::Files) == QStringList{"TARNWELD.ERR"});
        QVERIFY(
            WizardFixture::readFile(fx_.root() + "upgrade/TARNWELD.ERR").contains("Exception processing update files"));
    } else {
        QCOMPARE(view_->FinishPage, QString("ConnectFailed"));
        QVERIFY(!view_->Calls.contains("installer running"));
    }
}

// Cancel before the sequence picks an update: nothing is installed, the
// run goes to Finish, and it is not counted as failed by the sequence.
void TestUpdateRun::cancelledBeforeSelection()
{
    addUpdate("kelta32", "20240115 001 First.EXE", "result=0\n");
    auto run = makeRun("kelta32");
    QVERIFY(run->StartRun());
    // Cancel is set at the first message processing inside the sequence, before any update is
    // chosen.
    view_->OnProcessMessages = [&run] { run->SetCancelRequested(true); };
    run->RunConnectSequence();
    QVERIFY(run->CancelRequested());
    // A cancel alone does not mark the run failed.
    QVERIFY(!run->Failed());
    QCOMPARE(run->InstalledCount(), 0);
    QCOMPARE(view_->MainPage, QString("Finish"));
    QVERIFY(history().isEmpty());
    QVERIFY(fx_.logMessages().contains("Operation cancelled at user's request"));
}

void TestUpdateRun::lostHistoryFailsTheRun_data()
{
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("installed");
    QTest::addRow("update") << "kelta32" << QStringList{"20240115 001 First.EXE", "20240116 001 Second.EXE"} << 2;
    QTest::addRow("download") << "keltados" << QStringList{"512_04.ZIP"} << 1;
}

// The history refuses every row: each update is still processed, but the run
// ends failed, since the updates would be offered again next time.
void TestUpdateRun::lostHistoryFailsTheRun()
{
    QFETCH(QString, edition);
    QFETCH(QStringList, names);
    QFETCH(int, installed);
    for (const QString& name : names)
        addUpdate(edition, name, "result=0\n");
    QDir().mkpath(fx_.root() + "upgrade");
    {
        // A connection of its own under the name "refuse", so the trigger is added without going
        // through the data module.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "refuse");
        db.setDatabaseName(fx_.program() + "UPDATE_HISTORY.ADT");
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The trigger aborts every insert with a disk-full message while reads still work, so each
        // attempt to record a row fails.
        QVERIFY2(q.exec("CREATE TRIGGER refuse BEFORE INSERT ON UPDATE_HISTORY "
                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
                 qPrintable(q.lastError().text()));
    }
    // Removed after the QSqlDatabase and QSqlQuery objects have left the inner block, as
    // QSqlDatabase::removeDatabase requires.
    QSqlDatabase::removeDatabase("refuse");
    auto run = makeRun(edition);
    QVERIFY(run->StartRun());
    run->RunConnectSequence();
    const QStringList log = fx_.logMessages();
    // One history error per processed update, two for kelta32 and one for keltados; SequenceWord
    // gives the word the message uses for the edition.
    QCOMPARE(log.count("ERROR: Exception updating local " + run->SequenceWord() + " history log"), installed);
    QCOMPARE(run->InstalledCount(), installed);
    QVERIFY2(run->Failed(), qPrintable(log.join('\n')));
    QVERIFY(!run->CancelRequested());
    QCOMPARE(view_->MainPage, QString("Finish"));
    QCOMPARE(view_->FinishPage, QString("UpdateFailed"));
    QVERIFY(history().isEmpty());
}

void TestUpdateRun::checkInterrupted_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("edition");
    QTest::addColumn<bool>("exit");
    QTest::addColumn<bool>("newer");
    QTest::addRow("cancel, local, current") << "local"
                                            << "kelta32" << false << false;
    QTest::addRow("cancel, local, DOS") << "local"
                                        << "keltados" << false << false;
    QTest::addRow("cancel, HTTPS, current") << "https"
                                            << "kelta32" << false << false;
    QTest::addRow("cancel, SFTP, DOS") << "sftp"
                                       << "keltados" << false << true;
    QTest::addRow("exit, HTTPS, newer") << "https"
                                        << "kelta32" << true << true;
    QTest::addRow("exit, SFTP, newer") << "sftp"
                                       << "kelta32" << true << true;
}

// Cancel or Exit pressed while the self-update check runs: the run ends as
// cancelled wherever the check stood, nothing more is fetched, and the DOS
// host is not told of an error.
void TestUpdateRun::checkInterrupted()
{
    QFETCH(QString, source);
    QFETCH(QString, edition);
    QFETCH(bool, exit);
    QFETCH(bool, newer);
    bool ok = false;
    // The test program's own build number: rows marked newer offer build + 1, the others the same
    // build.
    const qint64 build = GetBuildNumber(QCoreApplication::applicationFilePath()).toLongLong(&ok);
    QVERIFY2(ok, "the test program carries no build number");
    // UpdateFileName names the running test program's own file, and the offered copy is stored
    // under that name.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QByteArray version =
        "Version=" + QByteArray::number(newer ? build + 1 : build) + "\r\nUpdateFileName=" + self.toUtf8() + "\r\n";
    // Filler bytes for the offered program, 300000 of them.
    const QByteArray program(300000, 'p');
    QDir().mkpath(fx_.root() + "upgrade");

    fixtures::SshServer ssh;
    fixtures::HttpsServer https;
    // Started only for the SFTP rows, where it is the FTP probe target.
    fixtures::FtpGreeter probe;
    QStringList args{"App=" + edition, "Dir=site"};
    if (source == "local") {
        QVERIFY(QDir().mkpath(fx_.root() + "source/tarnweld"));
        WizardFixture::writeFile(fx_.root() + "source/tarnweld/version.txt", version);
        WizardFixture::writeFile(fx_.root() + "source/tarnweld/" + self, program);
        args << "Ftp=h";
    } else if (source == "https") {
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        QVERIFY(https.AddFile("ftproot/tarnweld/version.txt", version));
        QVERIFY(https.AddFile("ftproot/tarnweld/" + self, program));
        // The listing gives version.txt and the program with their sizes, name|size per line.
        QVERIFY(https.AddFile("ftproot/tarnweld/files.txt", "version.txt|" + QByteArray::number(version.size()) +
                                                                "\r\n" + self.toUtf8() + "|" +
                                                                QByteArray::number(program.size()) + "\r\n"));
        QVERIFY(QFile::copy(https.CaFile(), fx_.program() + "https-ca.pem"));
        // Settings are set directly because LoadSettings already ran in init.
        Settings.UseHTTP = true;
        Settings.ProbeHttpServer = "127.0.0.1:" + QString::number(https.Port());
        args << "Ftp=127.0.0.1"
             << "PortHttp=" + QString::number(https.Port()) << "User=" + https.User() << "Pass=" + https.Password();
    } else {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the SFTP server's chrooted test account needs root");
        QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
        QVERIFY(ssh.AddFile("tarnweld/version.txt", version));
        QVERIFY(ssh.AddFile("tarnweld/" + self, program));
        QVERIFY2(probe.Start(), qPrintable(probe.Error()));
        Settings.UseHTTP = false;
        Settings.ProbeFtpServer = "127.0.0.1:" + QString::number(probe.Port());
        args << "Ftp=127.0.0.1"
             << "Port=" + QString::number(ssh.Port()) << "User=" + ssh.User() << "Pass=" + ssh.Password();
    }
    fx_.setArgs(args);
    TUpdateRun run(*view_);
    view_->Attach(run);
    run.SetHostEdition(edition);
    run.Reset();
    if (source == "local")
        run.UseLocalSource(fx_.root() + "source/");

    // The user's press, at the first piece any transfer of the check moves.
    bool pressed = false;
    // Only the first call acts: Exit asks the run to exit; Cancel sets cancel and failed and stops
    // the transfer.
    auto press = [&] {
        if (pressed)
            return;
        pressed = true;
        if (exit) {
            run.RequestExit();
        } else {
            run.SetCancelRequested(true);
            run.SetFailed(true);
            run.StopTransfer();
        }
    };
    // The press is hooked twice, to the scanner's progress for the local source and to the
    // transfer callback for the servers; the previous callback still runs after it.
    view_->Display.Advanced = press;
    const auto pump = run.Ftp()->OnTransfer;
    run.Ftp()->OnTransfer = [&](QObject* Sender, qint32 Count, qint64 Total) {
        press();
        pump(Sender, Count, Total);
    };

    const bool started = run.StartRun();
    const QStringList log = fx_.logMessages();
    QVERIFY2(pressed, qPrintable(log.join('\n')));
    // StartRun returns false, yet no error about the check is logged and no error file is written
    // for the DOS host.
    QVERIFY2(!started, qPrintable(log.join('\n')));
    QVERIFY(run.CancelRequested());
    QVERIFY2(!log.contains("ERROR: Unable to check for newer versions of this program"), qPrintable(log.join('\n')));
    QVERIFY(!QFile::exists(fx_.root() + "upgrade/TARNWELD.ERR"));
    QVERIFY2(!log.contains("Downloading a newer version of this program"), qPrintable(log.join('\n')));
    QVERIFY(!QFile::exists(fx_.program() + "updates/" + self));
    // The run never reached the Connect page.
    QVERIFY(view_->MainPage != "Connect");
}

void TestUpdateRun::downloadFailureSaysWhy_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::addRow("server closes the connection") << "sftp"
                                                  << "the server closed the connection";
    // The system's own text for a full disk (Windows: ERROR_DISK_FULL).
#ifdef Q_OS_WIN
    const QString full = qt_error_string(112);
#else
    // The POSIX text for a full disk, which the expected reason must contain.
    const QString full = QStringLiteral("No space left on device");
#endif
    QTest::addRow("disk full") << "full"
                               << "Unable to write the local file: " + full;
}

// A download that brings no file says why, in the line before the one that
// fails the run.
void TestUpdateRun::downloadFailureSaysWhy()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    if (!fixtures::IsRoot())
        MARLOWEN_SKIP_OR_FAIL("the SFTP account and the small file system need root");
    const QString name = "20240115 001 First.EXE";
    fixtures::SshServer ssh;
    fixtures::FtpGreeter probe;
    fixtures::SmallFileSystem small;
    std::unique_ptr<TUpdateRun> run;
    const QString updates = fx_.program() + "updates";
    if (fault == "sftp") {
        QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
        // An 8 MiB file, so the transfer moves several pieces before it ends.
        QVERIFY(ssh.AddPatternFile("kelta32/site/" + name, 8 * 1048576));
        QVERIFY2(probe.Start(), qPrintable(probe.Error()));
        Settings.UseHTTP = false;
        Settings.ProbeFtpServer = "127.0.0.1:" + QString::number(probe.Port());
        fx_.setArgs({"App=kelta32", "Dir=site", "Ftp=127.0.0.1", "Port=" + QString::number(ssh.Port()),
                     "User=" + ssh.User(), "Pass=" + ssh.Password()});
        run = std::make_unique<TUpdateRun>(*view_);
        view_->Attach(*run);
        run->SetHostEdition("kelta32");
        run->Reset();
        run->SetVersionChecked(true);
        // Every try loses its session: the retries within the run end too,
        // after three that brought almost nothing.
        sys::waits().downloadRetryMs = 20;
        sys::waits().downloadRetryMaxMs = 40;
        const auto pump = run->Ftp()->OnTransfer;
        // Each piece received kills every SSH session, so each try breaks just after it starts.
        run->Ftp()->OnTransfer = [&ssh, pump](QObject* Sender, qint32 Count, qint64 Total) {
            ssh.SignalSessions(SIGKILL);
            pump(Sender, Count, Total);
        };
    } else {
        // 4 MiB of filler in the installer and a 1 MiB file system mounted on updates, so writing
        // the download runs out of space.
        addUpdate("kelta32", name, "result=0\n" + QByteArray(4 * 1048576, 'z'));
        QVERIFY(QDir().mkpath(updates));
        QVERIFY2(small.Mount(updates, 1048576), qPrintable(small.Error()));
        run = makeRun("kelta32");
    }
    QVERIFY(run->StartRun());
    run->RunConnectSequence();
    // The waits go back to their defaults at once, so later tests use the normal retry times.
    sys::waits() = sys::Waits{};
    const QStringList log = fx_.logMessages();
    QVERIFY(run->Failed());
    QCOMPARE(view_->FinishPage, QString("ConnectFailed"));
    // The missing-file line must not be the first line, and the line before it must give the
    // reason.
    const qsizetype last = log.indexOf("ERROR: Local file [" + QDir::toNativeSeparators(updates + "/" + name) +
                                       "] does not exist after download");
    QVERIFY2(last > 0, qPrintable(log.join('\n')));
    QVERIFY2(log.at(last - 1).startsWith("ERROR: The download of [" + name + "] failed: "), qPrintable(log.join('\n')));
    QVERIFY2(log.at(last - 1).contains(reason), qPrintable(log.at(last - 1)));
}

void TestUpdateRun::failureTable_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("line"); // a logged line, or the start of one ending in "..."
    QTest::addColumn<QString>("page"); // the Finish sub-page the sequence selects ("" for none)
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("status");
    // Rows that need ports 22 or 443 free run in a network namespace of their own.
    QTest::addColumn<bool>("ownNetwork");
    QTest::addRow("settings incomplete") << "no password"
                                         << "ERROR: SFTP password not specified"
                                         << "ConnectFailed" << true << false << "Connect Failed." << false;
    QTest::addRow("SFTP connection refused") << "refused"
                                             << "ERROR: Unable to access the SFTP folder [//kelta32/site]...."
                                             << "UpdateFailed" << true << false << "Connect Failed." << false;
    QTest::addRow("folder cannot be opened") << "no listing"
                                             << "ERROR: Unable to access the SFTP folder [//kelta32/site]...."
                                             << "UpdateFailed" << true << false << "Connect Failed." << false;
    QTest::addRow("nothing pending after a failure") << "failed before selection"
                                                     << "ERROR: Failed attempt to locate update files"
                                                     << "" << true << false << "" << false;
    QTest::addRow("nothing pending after a cancel") << "cancelled before selection"
                                                    << "Operation cancelled at user's request"
                                                    << "" << false << true << "" << false;
    QTest::addRow("download failed") << "listed but missing"
                                     << "ERROR: Local file [%1] does not exist after download"
                                     << "ConnectFailed" << true << false << "" << false;
    QTest::addRow("installer result above 8") << "result 9"
                                              << "Update file installation completed [Result = 9]"
                                              << "UpdateFailed" << true << false << "Failed to install file." << false;
    QTest::addRow("any other error") << "malformed listing"
                                     << "ERROR: Exception checking for update files"
                                     << "" << true << false << "" << false;
    QTest::addRow("port 21 becomes 22") << "port 21"
                                        << "No update files available"
                                        << "NoUpdate" << false << false << "" << true;
    QTest::addRow("HTTPS port 443 by default") << "no HTTPS port"
                                               << "No update files available"
                                               << "NoUpdate" << false << false << "" << true;
}

// Each way the Windows host's sequence can end short of installing, with its
// logged line, the Finish sub-page it selects, its flags and its status.
// The rows that need a fixed port run again in a network namespace of their
// own, where ports 22 and 443 are free.
void TestUpdateRun::failureTable()
{
    QFETCH(QString, situation);
    QFETCH(QString, line);
    QFETCH(QString, page);
    QFETCH(bool, failed);
    QFETCH(bool, cancelled);
    QFETCH(QString, status);
    QFETCH(bool, ownNetwork);
    // Outside the namespace the row re-runs this test program for itself alone under unshare -n;
    // the child sees MARLOWEN_OWN_NETWORK=1 and runs the row directly.
    if (ownNetwork && qgetenv("MARLOWEN_OWN_NETWORK") != "1") {
#ifdef Q_OS_WIN
        QSKIP("needs ports 22 and 443 free, which only a Linux network namespace of its own gives");
#endif
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("a network namespace of its own needs root");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MARLOWEN_OWN_NETWORK", "1");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        // $0 is the test program and $@ the single function:tag argument, so only this row runs;
        // lo is brought up first because a new network namespace starts with loopback down.
        p.start("unshare",
                {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", QCoreApplication::applicationFilePath(),
                 QStringLiteral("failureTable:") + QLatin1String(QTest::currentDataTag())});
        QVERIFY(p.waitForFinished(180000));
        const QByteArray output = p.readAll();
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, output.constData());
        // The PASS line shows the row ran and passed in the child rather than being skipped.
        QVERIFY2(output.contains("PASS   : TestUpdateRun::failureTable("), output.constData());
        return;
    }

    const QString edition = "kelta32";
    const QString name = "20240115 001 First.EXE";
    fixtures::SshServer ssh;
    fixtures::HttpsServer https;
    QStringList args{"App=" + edition, "Dir=site", "Ftp=127.0.0.1"};
    bool local = false;
    // The servers: an empty text when one is up, else why not.
    auto startHttps = [&](const QByteArray& listing, int port) -> QString {
        https.FixedPort = port;
        if (!https.Start())
            return "an HTTPS test server (nginx) is needed: " + https.Error();
        const bool added = listing.isNull() ? https.AddFile("ftproot/kelta32/site/other.txt", "x")
                                            : https.AddFile("ftproot/kelta32/site/files.txt", listing);
        if (!added || !QFile::copy(https.CaFile(), fx_.program() + "https-ca.pem"))
            return "cannot fill the HTTPS server";
        Settings.UseHTTP = true;
        args << "User=" + https.User() << "Pass=" + https.Password();
        // With a fixed port no PortHttp is passed, so the run must choose 443 itself.
        if (port == 0)
            args << "PortHttp=" + QString::number(https.Port());
        return {};
    };
    auto startSsh = [&](int port) -> QString {
        if (!fixtures::IsRoot())
            return "the SFTP server's chrooted test account needs root";
        ssh.FixedPort = port;
        if (!ssh.Start())
            return ssh.Error();
        // readme.txt is the only file, so the folder offers nothing to install.
        if (!ssh.AddFile("kelta32/site/readme.txt", "not an update"))
            return "cannot fill the SFTP server";
        Settings.UseHTTP = false;
        args << "User=" + ssh.User() << "Pass=" + ssh.Password();
        return {};
    };
    QString unavailable;

    if (situation == "no password") {
        Settings.UseHTTP = false;
        // A user but no Pass=.
        args << "User=someone";
    } else if (situation == "refused") {
        Settings.UseHTTP = false;
        // A free port with nothing listening, so the SFTP connection is refused.
        args << "Port=" + QString::number(fixtures::FreePort()) << "User=someone"
             << "Pass=secret";
    } else if (situation == "no listing") {
        unavailable = startHttps(QByteArray(), 0);
    } else if (situation == "listed but missing") {
        unavailable = startHttps("20240116 001 Gone.EXE|100\r\n", 0);
        // %1 in the expected line becomes the native path of the listed file under updates.
        line = line.arg(QDir::toNativeSeparators(fx_.program() + "updates/20240116 001 Gone.EXE"));
    } else if (situation == "malformed listing") {
        // A line without "|" cannot be converted at all.
        unavailable = startHttps("20240116 001 Gone.EXE\r\n", 0);
    } else if (situation == "port 21") {
        // SSH listens on 22 while the arguments say 21.
        unavailable = startSsh(22);
        args << "Port=21";
    } else if (situation == "no HTTPS port") {
        // The server on 443 and no PortHttp argument.
        unavailable = startHttps("readme.txt|13\r\n", 443);
    } else {
        local = true;
        addUpdate(edition, name, situation == "result 9" ? "result=9\n" : "result=0\n");
        // The hooks reach the run through currentRun_, which is set once the run exists below.
        if (situation == "failed before selection")
            view_->OnProcessMessages = [this] { currentRun_->SetFailed(true); };
        else if (situation == "cancelled before selection")
            view_->OnProcessMessages = [this] { currentRun_->SetCancelRequested(true); };
    }
    if (!unavailable.isEmpty())
        MARLOWEN_SKIP_OR_FAIL(qPrintable(unavailable));

    fx_.setArgs(args);
    TUpdateRun run(*view_);
    currentRun_ = &run;
    auto forget = qScopeGuard([this] { currentRun_ = nullptr; });
    view_->Attach(run);
    run.SetHostEdition(edition);
    run.Reset();
    run.SetVersionChecked(true);
    if (local)
        run.UseLocalSource(fx_.root() + "source/");
    // The bar lives on the stack; the guard below clears view_->Bar before the bar is destroyed.
    tQentStatusBar bar;
    view_->Bar = &bar;
    auto detach = qScopeGuard([this] { view_->Bar = nullptr; });

    run.RunConnectSequence();
    const QStringList log = fx_.logMessages();
    // A line ending in "..." is matched on the text before the dots, e.g. the SFTP folder line,
    // whose end is not fixed here.
    const bool found =
        line.endsWith("...")
            ? std::any_of(log.begin(), log.end(), [&line](const QString& l) { return l.startsWith(line.chopped(3)); })
            : log.contains(line);
    QVERIFY2(found, qPrintable(log.join('\n')));
    QCOMPARE(view_->MainPage, QString("Finish"));
    QCOMPARE(view_->FinishPage, page);
    QCOMPARE(run.Failed(), failed);
    QCOMPARE(run.CancelRequested(), cancelled);
    if (!status.isEmpty())
        QCOMPARE(bar.Status(), status);
    // Result 9 must come from a real installer run, so the installing line is required too.
    if (situation == "result 9")
        QVERIFY2(std::any_of(log.begin(), log.end(),
                             [](const QString& l) { return l.startsWith("Installing update file (Windows "); }),
                 qPrintable(log.join('\n')));
    // The port change from 21 to 22 happens without any logged error.
    if (situation == "port 21")
        QVERIFY2(!log.join('\n').contains("ERROR"), qPrintable(log.join('\n')));
}

// Cancel pressed while the release notes come in is a cancel, not an error.
void TestUpdateRun::cancelDuringReleaseNotes()
{
    addUpdate("kelta32", "20240115 001 First.EXE", "result=0\n");
    // 4000 bytes of notes beside the installer.
    addUpdate("kelta32", "20240115 001 First.rtf", "{\\rtf1 " + QByteArray(4000, 'n') + "}");
    auto run = makeRun("kelta32");
    // A 256-byte buffer splits the notes into many pieces, so Advanced runs while they are still
    // coming in.
    run->Ftp()->BufferSize = 256;
    // Same steps as a user's cancel: cancel, failed, stop the transfer, once only.
    view_->Display.Advanced = [&run] {
        if (run->CancelRequested())
            return;
        run->SetCancelRequested(true);
        run->SetFailed(true);
        run->StopTransfer();
    };
    QVERIFY(run->StartRun());
    run->RunConnectSequence();
    const QStringList log = fx_.logMessages();
    QVERIFY(run->CancelRequested());
    QVERIFY2(!log.contains("ERROR: Exception checking for update files"), qPrintable(log.join('\n')));
    QVERIFY2(log.contains("Operation cancelled at user's request"), qPrintable(log.join('\n')));
    QVERIFY(!view_->Calls.contains("installer running"));
    QVERIFY(history().isEmpty());
}

// Exit closed the window: the next message processing unwinds the sequence,
// which installs nothing more.
void TestUpdateRun::exitUnwindsTheSequence()
{
    addUpdate("kelta32", "20240115 001 First.EXE", "result=0\n");
    auto run = makeRun("kelta32");
    QVERIFY(run->StartRun());
    // The first ProcessMessages call throws SilentAbort out of the sequence.
    view_->AbortRequested = true;
    bool unwound = false;
    try {
        run->RunConnectSequence();
    } catch (const SilentAbort&) {
        unwound = true;
    }
    QVERIFY(unwound);
    QCOMPARE(run->InstalledCount(), 0);
    QVERIFY(history().isEmpty());
    // Nothing about checking is logged, so the abort came before the check began.
    QVERIFY(!fx_.logMessages().contains("Checking for update files"));
}

// The DOS run puts the newer archives and the control files in the upgrade
// folder and records each archive.
void TestUpdateRun::dosRunMovesArchives()
{
    // 512_03 matches the program version and is not moved; 512_04 is newer.
    addUpdate("keltados", "512_03.ZIP", "installed already");
    addUpdate("keltados", "512_04.ZIP", "newer");
    addUpdate("keltados", "upit.bat", "rem control");
    QDir().mkpath(fx_.root() + "upgrade");
    auto run = makeRun("keltados");
    QVERIFY(run->StartRun());
    run->RunConnectSequence();
    QVERIFY(!run->Failed());
    QCOMPARE(run->InstalledCount(), 1);
    QCOMPARE(view_->FinishPage, QString("Success"));
    // upit.bat is moved to upgrade as well but is not recorded in the history.
    QCOMPARE(QDir(fx_.root() + "upgrade").entryList(QDir::Files, QDir::Name), QStringList({"512_04.ZIP", "upit.bat"}));
    QCOMPARE(WizardFixture::readFile(fx_.root() + "upgrade/512_04.ZIP"), QByteArray("newer"));
    QCOMPARE(history(), QStringList({"512_04.ZIP|0"}));
    QVERIFY(!QFile::exists(fx_.root() + "upgrade/TARNWELD.ERR"));
}

QTEST_MAIN(TestUpdateRun)
#include "tst_updaterun.moc"
