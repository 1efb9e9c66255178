// The update run without the main window: a small view records what the run
// asks of the window while the real sequences run against a local source.

#include "WizardFixture.h"

#include "Dm.h"
#include "QentFolderScanner.h"
#include "QentQuery.h"
#include "ReleaseNotesAssembly.h"
#include "UpdateRun.h"

#include <QAction>
#include <QLabel>
#include <QStackedWidget>
#include <QTextEdit>

namespace {

// The window's part of a run, as plain records.
class TestView final : public RunView {
public:
    // The run's calls for the notes reach the run, as in the window.
    void Attach(TUpdateRun& Run)
    {
        FNotes = std::make_unique<ReleaseNotesAssembly>(
            ReleaseNotesAssembly::Widgets{&FReleaseNotes, &FHeading, &FPrint, &FPanel, nullptr}, Run.NotesServices());
    }

    void SelectMainPage(const QString& Name) override
    {
        if (Name != MainPage)
            Pages << Name;
        MainPage = Name;
    }
    void SelectFinishPage(const QString& Name) override { FinishPage = Name; }
    void ProcessMessages() override
    {
        QCoreApplication::processEvents();
        if (OnProcessMessages)
            OnProcessMessages();
        if (AbortRequested)
            throw SilentAbort{};
    }
    void SetUpdateEnabled(bool Enabled) override { UpdateEnabled = Enabled; }
    void SetCancelVisible(bool Visible) override { Calls << (Visible ? "cancel shown" : "cancel hidden"); }
    void SetInstallerRunning(bool Running) override { Calls << (Running ? "installer running" : "installer ended"); }
    void ShowReleaseNotesAction() override { Calls << "release notes offered"; }
    void FocusFinish() override { Calls << "finish focused"; }
    void SetConnectHeading(const QString& Text) override { Heading = Text; }
    ReleaseNotesAssembly& Notes() override { return *FNotes; }
    TransferDisplay* ScannerDisplay() override { return nullptr; }
    [[noreturn]] void HandOver() override { qFatal("no hand-over expected"); }

    QString MainPage = QStringLiteral("Welcome");
    QStringList Pages;
    QString FinishPage;
    QString Heading;
    QStringList Calls;
    bool UpdateEnabled = true;
    bool AbortRequested = false;
    std::function<void()> OnProcessMessages;

private:
    QTextEdit FReleaseNotes;
    QLabel FHeading;
    QAction FPrint;
    QStackedWidget FPanel;
    std::unique_ptr<ReleaseNotesAssembly> FNotes;
};

} // namespace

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
    void exitUnwindsTheSequence();
    void dosRunMovesArchives();

private:
    void addUpdate(const QString& edition, const QString& name, const QByteArray& behaviour);
    // A run of Edition over the local source, as a restarted copy starts it.
    std::unique_ptr<TUpdateRun> makeRun(const QString& edition, const QStringList& extraArgs = {});
    QStringList history();

    WizardFixture fx_;
    std::unique_ptr<Tdm> dm_;
    std::unique_ptr<TestView> view_;
};

void TestUpdateRun::init()
{
    QVERIFY(fx_.setUp());
    fx_.addIni("ProgramVersion=512_03\r\nWaitForDatabaseSeconds=0\r\n");
    LoadSettings();
    dm_ = std::make_unique<Tdm>();
    QCOMPARE(dm_->CreationError(), QString());
    view_ = std::make_unique<TestView>();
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
    const QString folder = fx_.root() + "source/" + edition + "/site/";
    QDir().mkpath(folder);
    QByteArray bytes = behaviour;
    if (name.endsWith(".EXE")) {
        QFile self(SAMPLE_INSTALLER_EXE);
        QVERIFY(self.open(QIODevice::ReadOnly));
        bytes = self.readAll() + "\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + behaviour;
    }
    WizardFixture::writeFile(folder + name, bytes);
    QFile::setPermissions(folder + name, QFile::permissions(folder + name) | QFileDevice::ExeOwner);
}

std::unique_ptr<TUpdateRun> TestUpdateRun::makeRun(const QString& edition, const QStringList& extraArgs)
{
    fx_.setArgs(QStringList{"App=" + edition, "Ftp=h", "Dir=site"} + extraArgs);
    auto run = std::make_unique<TUpdateRun>(*view_);
    view_->Attach(*run);
    run->SetHostEdition(edition);
    run->Reset();
    run->SetVersionChecked(true);
    run->UseLocalSource(fx_.root() + "source/");
    return run;
}

QStringList TestUpdateRun::history()
{
    QStringList rows;
    tQentTable* h = dm_->TableUpdateHistory;
    h->Refresh();
    for (h->First(); !h->Eof(); h->Next())
        rows << QFileInfo(h->FieldByName("UPDATE_FILE_NAME")->AsString()).fileName() + '|' +
                    h->FieldByName("UPDATE_RESULT_ID")->AsString();
    return rows;
}

// Two pending updates are installed, oldest first, each with its installer
// run under hidden Cancel; the run ends on Success with the notes offered.
void TestUpdateRun::localRunInstallsEveryPendingUpdate()
{
    addUpdate("kelta32", "20240116 001 Second.EXE", "result=6\n");
    addUpdate("kelta32", "20240115 001 First.EXE", "result=0\n");
    auto run = makeRun("kelta32");

    QVERIFY(run->StartRun());
    QVERIFY(!view_->UpdateEnabled);
    run->RunConnectSequence();

    QVERIFY2(!run->Failed(), qPrintable(fx_.logMessages().join('\n')));
    QVERIFY(!run->CancelRequested());
    QCOMPARE(run->InstalledCount(), 2);
    QCOMPARE(view_->MainPage, QString("Finish"));
    QCOMPARE(view_->FinishPage, QString("Success"));
    QCOMPARE(view_->Calls,
             QStringList({"cancel hidden", "installer running", "installer ended", "cancel shown", "cancel hidden",
                          "installer running", "installer ended", "cancel shown", "release notes offered"}));
    QCOMPARE(history(), QStringList({"20240115 001 First.EXE|0", "20240116 001 Second.EXE|6"}));
    const QStringList log = fx_.logMessages();
    QVERIFY2(log.contains("Initiating update sequence"), qPrintable(log.join('\n')));
    QVERIFY(log.contains("Update file installation completed [Result = 6]"));
    QVERIFY(log.contains("No additional update files available"));
    QVERIFY(!log.contains("Attempting to connect to the Internet"));
}

void TestUpdateRun::startFailures_data()
{
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("line");
    QTest::addRow("no folder name") << "kelta32" << QStringList{"App=kelta32", "Ftp=h"} << true
                                    << "ERROR: FTP directory not specified on command line";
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
    if (local)
        run.UseLocalSource(fx_.root() + "source/");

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
    QVERIFY2(std::any_of(log.begin(), log.end(),
                         [&name](const QString& l) {
                             return l.startsWith("ERROR: The update file [" + name + "] is not used");
                         }),
             qPrintable(log.join('\n')));
    if (edition == "keltados") {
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
    view_->OnProcessMessages = [&run] { run->SetCancelRequested(true); };
    run->RunConnectSequence();
    QVERIFY(run->CancelRequested());
    QVERIFY(!run->Failed());
    QCOMPARE(run->InstalledCount(), 0);
    QCOMPARE(view_->MainPage, QString("Finish"));
    QVERIFY(history().isEmpty());
    QVERIFY(fx_.logMessages().contains("Operation cancelled at user's request"));
}

// Exit closed the window: the next message processing unwinds the sequence,
// which installs nothing more.
void TestUpdateRun::exitUnwindsTheSequence()
{
    addUpdate("kelta32", "20240115 001 First.EXE", "result=0\n");
    auto run = makeRun("kelta32");
    QVERIFY(run->StartRun());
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
    QVERIFY(!fx_.logMessages().contains("Checking for update files"));
}

// The DOS run puts the newer archives and the control files in the upgrade
// folder and records each archive.
void TestUpdateRun::dosRunMovesArchives()
{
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
    QCOMPARE(QDir(fx_.root() + "upgrade").entryList(QDir::Files, QDir::Name), QStringList({"512_04.ZIP", "upit.bat"}));
    QCOMPARE(WizardFixture::readFile(fx_.root() + "upgrade/512_04.ZIP"), QByteArray("newer"));
    QCOMPARE(history(), QStringList({"512_04.ZIP|0"}));
    QVERIFY(!QFile::exists(fx_.root() + "upgrade/TARNWELD.ERR"));
}

QTEST_MAIN(TestUpdateRun)
#include "tst_updaterun.moc"
