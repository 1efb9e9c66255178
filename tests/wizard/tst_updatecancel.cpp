// Cancel and Exit while the real update sequence runs an installer.

#include "WizardFixture.h"

#include "Dm.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <csignal>

#include <QAction>
#include <QPushButton>
#include <QTimer>

// Drives the real main window: each test builds the data module and TFormMain over a WizardFixture
// folder, acts as a user would with actions and keys from a timer, and checks the log, the Finish
// page and the history table.
class TestUpdateCancel : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cancelDuringInstall();
    void cancelDuringDownload();

private:
    void addUpdate(const QString& name, const QByteArray& behaviour);

    WizardFixture fx_;
    // Created in init before any form and reset after the form in cleanup, so the form never
    // outlives the data module it reads.
    std::unique_ptr<Tdm> dm_;
    std::unique_ptr<TFormMain> form_;
};

void TestUpdateCancel::init()
{
    QVERIFY(fx_.setUp());
    fx_.makeHost();
    dm_ = std::make_unique<Tdm>();
    // An empty CreationError is required because both tests read the history table through dm_ at
    // the end.
    QCOMPARE(dm_->CreationError(), QString());
}

void TestUpdateCancel::cleanup()
{
    form_.reset();
    dm_.reset();
    fx_.tearDown();
}

void TestUpdateCancel::addUpdate(const QString& name, const QByteArray& behaviour)
{
    // The local source is laid out as <edition>/<Dir>, here kelta32/site, matching App=kelta32 and
    // Dir=site in the arguments.
    const QString folder = fx_.root() + "source/kelta32/site/";
    QDir().mkpath(folder);
    QFile self(SAMPLE_INSTALLER_EXE);
    QVERIFY(self.open(QIODevice::ReadOnly));
    // The installer's own bytes followed by a marker line and the behaviour text, e.g. "result=0"
    // and "delay=1500" for the slow update.
    WizardFixture::writeFile(folder + name, self.readAll() + "\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + behaviour);
}

void TestUpdateCancel::cancelDuringInstall()
{
    // The slow update is the oldest and is installed first, so the watch can act while it runs and
    // before the second one is chosen.
    addUpdate("20240115 001 Slow.EXE", "result=0\ndelay=1500\n");
    addUpdate("20240116 001 Next.EXE", "result=0\n");
    // Local= points the run at the folder filled by addUpdate, so no server is needed.
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site", "Restart=TRUE", "Local=" + fx_.root() + "source/"});

    form_ = std::make_unique<TFormMain>();
    QVERIFY(!form_->StartupFailed());
    // While the installer runs (Cancel hidden, its button too): Exit does
    // nothing, Esc cancels.
    bool exitTried = false;
    bool buttonShown = true;
    QTimer watch;
    // Each 50 ms tick acts once only, when the Connect page is up, Cancel is hidden and the slow
    // installer has reached the updates folder; then it tries Exit, a window close and Esc in that
    // order.
    connect(&watch, &QTimer::timeout, form_.get(), [&] {
        if (exitTried || form_->MainPageName() != "Connect" || form_->ActionCancel->isVisible() ||
            !QFile::exists(fx_.program() + "updates/20240115 001 Slow.EXE"))
            return;
        exitTried = true;
        // The button's state at that moment is kept and checked after the run ends.
        buttonShown = form_->RzBitBtnCancel->isVisible();
        form_->ActionExit->trigger();
        QVERIFY(form_->isVisible());
        // close() returns false when the close is refused, so the window must stay open while the
        // installer runs.
        QVERIFY(!form_->close());
        // Esc is the cancel; the log later shows the first installer still completing and nothing
        // at all about the second.
        QTest::keyClick(form_.get(), Qt::Key_Escape);
    });
    watch.start(50);
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // Waits up to 20000 ms for the Finish page and the history update line, so the checks below
    // see the finished run.
    QTRY_VERIFY2_WITH_TIMEOUT(form_->MainPageName() == "Finish" &&
                                  fx_.logMessages().contains("Updating local update history log"),
                              qPrintable(fx_.logMessages().join('\n')), 20000);
    watch.stop();

    QVERIFY(exitTried);
    QVERIFY(!buttonShown);
    QVERIFY(form_->isVisible()); // Exit did nothing under the running installer
    const QStringList log = fx_.logMessages();
    QVERIFY(log.contains("Operation cancelled at user's request"));
    QVERIFY(log.contains("Update file installation completed [Result = 0]"));
    QVERIFY(log.filter("20240116 001 Next.EXE").isEmpty()); // nothing after the cancel
    QTRY_COMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    // The cancel makes the run count as failed although the installer itself returned 0.
    QVERIFY(form_->Run().Failed());
    // The installer's result is recorded although the run counts as failed.
    dm_->TableUpdateHistory->Refresh();
    // One row only, the slow update's; the second was never installed.
    QCOMPARE(dm_->TableUpdateHistory->RecordCount(), 1);
}

// The server stops sending in the middle of the installer's download; Esc
// ends the run, nothing is left in "updates" and nothing is installed.
void TestUpdateCancel::cancelDuringDownload()
{
    fixtures::HttpsServer https;
    if (!https.Start())
        MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
    // 200 MiB, far more than arrives before the watch stops the server, so the download is still
    // running when Esc is pressed.
    const qint64 size = qint64(200) * 1024 * 1024;
    QVERIFY(https.AddPatternFile("ftproot/kelta32/site/20240115 001 Big.EXE", size));
    // The listing gives each file as name|size on a line of its own.
    QVERIFY(
        https.AddFile("ftproot/kelta32/site/files.txt", "20240115 001 Big.EXE|" + QByteArray::number(size) + "\r\n"));
    // UseHTTP=1 and PortHttp send the run to this server over HTTPS, with the server's CA file
    // placed beside the program.
    QVERIFY(QFile::copy(https.CaFile(), fx_.program() + "https-ca.pem"));
    fx_.addIni("UseHTTP=1\r\n");
    fx_.setArgs({"App=kelta32", "Ftp=127.0.0.1", "Dir=site", "Restart=TRUE", "User=" + https.User(),
                 "Pass=" + https.Password(), "PortHttp=" + QString::number(https.Port())});
    // The probe goes to the same server, so the Internet check passes and the run reaches the
    // download.
    fx_.setProbeTarget(quint16(https.Port()));

    form_ = std::make_unique<TFormMain>();
    QVERIFY(!form_->StartupFailed());
    bool stopped = false;
    QTimer watch;
    // Once the download line is logged, SIGSTOP freezes the server's workers so no more bytes
    // arrive, and Esc follows 300 ms later while the transfer hangs.
    connect(&watch, &QTimer::timeout, form_.get(), [&] {
        if (stopped || !fx_.logMessages().contains("Downloading update file: 20240115 001 Big.EXE"))
            return;
        stopped = true;
        https.SignalWorkers(SIGSTOP);
        QTimer::singleShot(300, form_.get(), [this] { QTest::keyClick(form_.get(), Qt::Key_Escape); });
    });
    // A 5 ms tick so the server is stopped early in the download.
    watch.start(5);
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QTRY_VERIFY2_WITH_TIMEOUT(form_->MainPageName() == "Finish" && form_->Run().CancelRequested(),
                              qPrintable(fx_.logMessages().join('\n')), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(ProcessDone, 10000);
    watch.stop();
    // The workers are resumed so the server is not left stopped when https goes out of scope.
    https.SignalWorkers(SIGCONT);

    QVERIFY(stopped);
    const QStringList log = fx_.logMessages();
    QVERIFY(log.contains("Operation cancelled at user's request"));
    QVERIFY(log.contains("Download of [20240115 001 Big.EXE] stopped at user's request"));
    // No check for the missing file after the download: the cancel ended the download without
    // treating it as a failed transfer.
    QVERIFY(log.filter("does not exist after download").isEmpty());
    QVERIFY(log.filter("Installing update file").isEmpty());
    QVERIFY(log.filter("Update file installation completed").isEmpty());
    // The partial file was removed from updates.
    QVERIFY(!QFile::exists(fx_.program() + "updates/20240115 001 Big.EXE"));
    QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    dm_->TableUpdateHistory->Refresh();
    QCOMPARE(dm_->TableUpdateHistory->RecordCount(), 0);
}

QTEST_MAIN(TestUpdateCancel)
#include "tst_updatecancel.moc"
