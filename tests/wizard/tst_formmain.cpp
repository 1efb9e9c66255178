// The main window driven by keys and clicks: start-up conditions of both
// editions, the Update action's checks and probes, Cancel, Esc and Exit on
// each page and during a run, the restart modes, the edition's wording and
// the unattended outcome.

#include "WizardFixture.h"

#include "Dm.h"
#include "FormPreferences.h"
#include "QentFolderScanner.h"
#include "QentStatusBar.h"

#include <QAction>
#include <QCheckBox>
#include <QCursor>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>

// Cases for the main window built by makeScriptedForm. Through run_ a case sets what the version
// check and the sequence do, and reads how often the sequence ran. Each case starts from a fresh
// fixture, which cleanup tears down after the form.
class TestFormMain : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layoutAndDesignTexts();
    void startupFailures_data();
    void startupFailures();
    void dosProgramVersion_data();
    void dosProgramVersion();
    void exclusiveAccessRefused();
    void startupSetsWindowTexts();
    void updateWithoutEditionOrDir_data();
    void updateWithoutEditionOrDir();
    void threeFailedProbes_data();
    void threeFailedProbes();
    void reachableRunsVersionCheckThenSequence();
    void failedVersionCheck_data();
    void failedVersionCheck();
    void enterPressesUpdate();
    void cancelOnWelcome_data();
    void cancelOnWelcome();
    void cancelDuringRun_data();
    void cancelDuringRun();
    void escOnFinishKeepsSubPage();
    void exitDuringRunUnwindsSequence();
    void exitDuringTransferDoesNothing();
    void exitAfterRunAndOnWelcome_data();
    void exitAfterRunAndOnWelcome();
    void printShortcutWhileHidden();
    void restartModes_data();
    void restartModes();
    void dosWording();
    void contactSuffix_data();
    void contactSuffix();
    void unattendedOutcome_data();
    void unattendedOutcome();
    void viewMenuFollowsLogFile();
    void viewActivityLogStartsViewer();
    void preferencesThroughMenu_data();
    void preferencesThroughMenu();
    void localSourceChoice();
    void shutdownRemovesWorkFiles();
    void waitCursorWhileDatabaseConnects();

private:
    // Builds the form and shows and activates it, unless show is false or start-up failed; run_ is
    // set by makeScriptedForm.
    TFormMain* makeForm(bool show = true);
    // Clicks the Update button; in these cases the whole run has ended by the time the click
    // returns.
    void clickUpdate();
    QString statusBarText() const;
    // Checks the page name, the step label and whether Update, Cancel and Exit are visible, all in
    // one call.
    void checkState(const QString& page, const QString& step, bool update, bool cancel, bool exit);

    // Fixture holding the temporary host and program folders, the settings file, the arguments,
    // and the captured log and message boxes.
    WizardFixture fx_;
    std::unique_ptr<TFormMain> form_;
    // Set by makeScriptedForm; null until a form has been made.
    ScriptedRun* run_ = nullptr;
};

void TestFormMain::init()
{
    QVERIFY(fx_.setUp());
}

void TestFormMain::cleanup()
{
    // The form goes before the fixture, so its shutdown still finds the fixture's folders.
    form_.reset();
    fx_.tearDown();
}

TFormMain* TestFormMain::makeForm(bool show)
{
    form_ = makeScriptedForm(run_);
    // A form whose start-up failed is never shown; those cases look only at the log, the messages
    // and the form's state.
    if (show && !form_->StartupFailed()) {
        form_->show();
        form_->activateWindow();
        // A window that does not become active gives only a warning; cases that send keys verify
        // activation themselves or show the window on their own.
        if (!QTest::qWaitForWindowActive(form_.get()))
            qWarning("window did not become active");
    }
    return form_.get();
}

void TestFormMain::clickUpdate()
{
    QTest::mouseClick(form_->RzBitBtnUpdate, Qt::LeftButton);
}

QString TestFormMain::statusBarText() const
{
    // Returns an empty text when no status bar is registered, as after the form is destroyed.
    return GlobalStatusBar ? GlobalStatusBar->Status() : QString();
}

void TestFormMain::checkState(const QString& page, const QString& step, bool update, bool cancel, bool exit)
{
    QCOMPARE(form_->MainPageName(), page);
    QCOMPARE(form_->RzLabelStep->text(), step);
    QCOMPARE(form_->RzBitBtnUpdate->isVisible(), update);
    QCOMPARE(form_->RzBitBtnCancel->isVisible(), cancel);
    QCOMPARE(form_->RzToolBarButtonFinish->isVisible(), exit);
}

// Fixed size with no close, minimise or maximise buttons. Also checks the texts, status tips,
// shortcuts and menu layout the window starts with.
void TestFormMain::layoutAndDesignTexts()
{
    fx_.setArgs({"App=kelta32", "Ftp=127.0.0.1", "Dir=site"});
    fx_.makeHost();
    makeForm();
    QCOMPARE(form_->size(), QSize(590, 371));
    // Equal minimum and maximum sizes make the window unresizable.
    QCOMPARE(form_->minimumSize(), form_->maximumSize());
    const Qt::WindowFlags flags = form_->windowFlags();
    QVERIFY(!(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    // On Welcome all three buttons count as visible, even though Exit covers Cancel.
    checkState("Welcome", "Step 1 of 3", true, true, true);
    QCOMPARE(form_->RzLabelStatus->text(), QString("Click the Update Software button to continue."));
    QVERIFY(form_->RzBitBtnUpdate->hasFocus());
    QCOMPARE(form_->RzBitBtnUpdate->text(), QString("&Update Software"));
    // Exit lies on top of Cancel in the same place.
    QCOMPARE(form_->RzToolBarButtonFinish->geometry(), form_->RzBitBtnCancel->geometry());
    // childAt at Exit's centre returns Exit, so Exit is the widget on top there and receives
    // clicks in that place.
    QCOMPARE(form_->RzPanelUpdate->childAt(form_->RzToolBarButtonFinish->geometry().center()),
             static_cast<QWidget*>(form_->RzToolBarButtonFinish));

    // There are three main pages and four finish sub-pages.
    QCOMPARE(form_->NotebookMain->count(), 3);
    QCOMPARE(form_->NotebookFinish->count(), 4);
    QCOMPARE(form_->RzLabelWelcome->text(),
             QString("Using the Internet, this program will determine if any updates are available."));
    QCOMPARE(form_->RzLabelWelcomeBottom->text(),
             QString("If updates are available, they will be downloaded and installed."));
    QCOMPARE(form_->RzLabelInternetRequired->text(),
             QString("You must be able to connect to the Internet to use this program."));
    QCOMPARE(form_->RzLabelConnect->text(), QString("Connecting to the Update Server"));
    // The release notes stay hidden until a run has installed updates.
    QVERIFY(form_->ReleaseNotes->isHidden());
    QCOMPARE(form_->RzLabelSucceeded->text(),
             QString("Marlowen has completed successfully.\r\n\r\nYou already have the latest software version.\r\n\r\n"
                     "No updates are needed.\r\n\r\nThank you for using Marlowen."));
    QCOMPARE(form_->RzLabelSuccessful->text(),
             QString("Congratulations!  Marlowen has completed successfully.\r\n\r\nYou now have the latest software "
                     "version available.\r\n\r\nThank you for using Marlowen."));
    QCOMPARE(form_->RzLabelConnectFailed->text(),
             QString("Marlowen was unable to connect to the update server.\r\n\r\nPlease try again later.\r\n\r\n"
                     "If you see this message several times contact technical support."));
    QCOMPARE(form_->RzLabelUpdateFailed->text(),
             QString("Marlowen was unable to complete the update process.\r\n\r\nPlease try again later.\r\n\r\n"
                     "If you see this message several times contact technical support."));

    // One row per action: caption, status tip, shortcut (empty when it has none) and whether it
    // starts visible.
    struct Expect {
        QAction* action;
        const char* caption;
        const char* hint;
        QKeySequence key;
        bool visible;
    };
    // Print and View Release Notes start hidden; Cancel (Esc) and Print (Ctrl+P) are the only
    // actions with shortcuts.
    const Expect actions[] = {
        {form_->ActionUpdate, "&Update Software", "Click here to begin the update process.", {}, true},
        {form_->ActionCancel, "&Cancel", "Stops the current process.", QKeySequence(Qt::Key_Escape), true},
        {form_->ActionExit, "&Exit", "Exits this application.", {}, true},
        {form_->ActionPrint, "Print Release Notes", "Prints the release notes.", QKeySequence(Qt::CTRL | Qt::Key_P),
         false},
        {form_->ActionViewUpdateHistory, "View Update History", "", {}, true},
        {form_->ActionUpdateLocal,
         "&Set Local Update Source",
         "Allows you to specify a local update source.",
         {},
         true},
        {form_->ActionViewReleaseNotes,
         "View Release Notes",
         "Displays release notes for updates that were installed.",
         {},
         false},
        {form_->ActionViewActivityLog, "View Activity Log", "", {}, true},
        {form_->ActionPreferences, "Preferences", "Sets program preferences", {}, true},
    };
    for (const Expect& e : actions) {
        QCOMPARE(e.action->text(), QString(e.caption));
        QCOMPARE(e.action->statusTip(), QString(e.hint));
        QCOMPARE(e.action->shortcut(), e.key);
        QCOMPARE(e.action->isVisible(), e.visible);
    }

    // Menu bar, left to right, and the groups of File.
    QStringList top;
    // After the three menus, the menu bar also carries two actions directly.
    for (QAction* a : form_->menuBar()->actions())
        top << a->text();
    QCOMPARE(top, QStringList({"&File", "&Options", "&View", "View Release Notes", "Print Release Notes"}));
    QStringList file;
    // Separators are written as - so the order of the File menu's groups is checked too.
    for (QAction* a : form_->MenuFile->actions())
        file << (a->isSeparator() ? QString("-") : a->text());
    QCOMPARE(file, QStringList({"Preferences", "-", "Print Release Notes", "-", "&Exit"}));
    QStringList view;
    for (QAction* a : form_->MenuView->actions())
        view << a->text();
    QCOMPARE(view, QStringList({"View Update History", "View Activity Log"}));
    // Options holds only the action for choosing a local source.
    QCOMPARE(form_->MenuOptions->actions(), QList<QAction*>({form_->ActionUpdateLocal}));
}

// Each row gives the arguments, a setup keyword that startupFailures acts on, the exact log lines
// and the exact message-box texts.
void TestFormMain::startupFailures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QStringList>("shown");

    const QString independent = "The Marlowen program must be launched from a valid host application. The program "
                                "will now be terminated.";
    // Without Ftp the launch counts as independent whatever App is, even when a valid host exists.
    QTest::addRow("no Ftp, valid kelta32")
        << QStringList{"App=kelta32", "Dir=site"} << "host" << QStringList{"ERROR: Program was launched independently"}
        << QStringList{independent};
    QTest::addRow("no Ftp, keltados") << QStringList{"App=keltados", "Dir=site"} << "version"
                                      << QStringList{"ERROR: Program was launched independently"}
                                      << QStringList{independent};
    QTest::addRow("no Ftp, no App") << QStringList{} << "" << QStringList{"ERROR: Program was launched independently"}
                                    << QStringList{independent};
    // With no host built, the paths cannot be found, and the message names the product from
    // ProductName.
    QTest::addRow("no host key") << QStringList{"App=kelta32", "Ftp=h", "Dir=site"} << "product"
                                 << QStringList{"Unable to locate critical directory paths"}
                                 << QStringList{"Unable to locate critical Acme Suite directory paths. The Marlowen "
                                                "program will now be terminated."};
    // With the host built but its data folder removed, the message names the default product name.
    QTest::addRow("host data folder missing") << QStringList{"App=kelta32", "Ftp=h", "Dir=site"} << "host-nodata"
                                              << QStringList{"Unable to locate critical directory paths"}
                                              << QStringList{"Unable to locate critical KELTA Orbis32 directory "
                                                             "paths. The Marlowen program will now be terminated."};
    // A plain file where the upgrade folder should go stops the DOS edition from creating that
    // folder.
    QTest::addRow("upgrade folder cannot be made")
        << QStringList{"App=keltados", "Ftp=h", "Dir=site"} << "upgrade-file"
        << QStringList{"Unable to create DOS upgrade directory."}
        << QStringList{"Unable to create DOS upgrade directory. The Marlowen "
                       "program will now be terminated."};

    // KTUSER.CTL fails for a reason of its own, not another user's lock:
    // that reason comes first, then the usual words (%ctl% is its path).
    const QString others = "Unable to obtain exclusive system access. All other KELTA Orbis32 users must exit the "
                           "program before running this Marlowen program.";
    const QStringList refused{"Unable to obtain exclusive system access"};
    const QString folder = "Unable to open the user control file [%ctl%]: Is a directory";
    const QString link = "Unable to open the user control file [%ctl%]: Too many levels of symbolic links";
    const QString shortFile = "The user control file [%ctl%] is shorter than 200 bytes";
    // Each control-file row logs its own reason as an ERROR, then the refusal. The box shows the
    // reason, a blank line, and then the usual words.
    QTest::addRow("control file is a folder")
        << QStringList{"App=kelta32", "Ftp=h", "Dir=site"} << "ctl-folder" << QStringList{"ERROR: " + folder} + refused
        << QStringList{folder + "\r\n\r\n" + others};
    QTest::addRow("control file is a link")
        << QStringList{"App=kelta32", "Ftp=h", "Dir=site"} << "ctl-link" << QStringList{"ERROR: " + link} + refused
        << QStringList{link + "\r\n\r\n" + others};
    QTest::addRow("control file too short")
        << QStringList{"App=kelta32", "Ftp=h", "Dir=site"} << "ctl-short"
        << QStringList{"ERROR: " + shortFile} + refused << QStringList{shortFile + "\r\n\r\n" + others};
}

void TestFormMain::startupFailures()
{
    QFETCH(QStringList, args);
    QFETCH(QString, setup);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, shown);

    fx_.setArgs(args);
    // host-nodata first builds the host and then removes its data folder.
    if (setup == "host" || setup == "host-nodata")
        fx_.makeHost();
    if (setup == "host-nodata")
        QDir(fx_.serverFolder() + "data").removeRecursively();
    if (setup == "version")
        fx_.addIni("ProgramVersion=100_01\r\n");
    if (setup == "product")
        fx_.addIni("ProductName=Acme Suite\r\n");
    if (setup == "upgrade-file")
        WizardFixture::writeFile(fx_.root() + "upgrade", "in the way");
    const QString control = fx_.serverFolder() + "KTUSER.CTL";
    // Control-file rows build the host with makeHost(false) and then put their own KTUSER.CTL in
    // place.
    if (setup.startsWith("ctl-"))
        fx_.makeHost(false);
    if (setup == "ctl-folder")
        QVERIFY(QDir().mkpath(control));
    if (setup == "ctl-link") {
        // The link's target is a valid 200-byte file, so only the fact that it is a link can cause
        // the refusal.
        WizardFixture::writeFile(fx_.root() + "elsewhere.ctl", QByteArray(200, 'A'));
        QVERIFY(QFile::link(fx_.root() + "elsewhere.ctl", control));
    }
    // Ten bytes, short of the 200-byte minimum.
    if (setup == "ctl-short")
        WizardFixture::writeFile(control, "ABCDEFGHIJ");
    // The control file's path is known only here, so the placeholder in both lists is filled in
    // now.
    logged.replaceInStrings("%ctl%", control);
    shown.replaceInStrings("%ctl%", control);

    // The form is not shown; a failed start-up is judged from its state alone.
    makeForm(false);
    QVERIFY(form_->StartupFailed());
    QCOMPARE(fx_.logMessages(), logged);
    QCOMPARE(fx_.messagesShown(), shown);
    // Stopped: nothing after the failing step ran.
    QCOMPARE(form_->RzLabelWelcomeTop->text(), QString());
    // None of these failures leaves an error file for the host.
    QVERIFY(!QFile::exists(fx_.root() + "upgrade/TARNWELD.ERR"));
}

// Valid means three digits, an underscore and two digits, with leading zeros allowed; any other
// length, separator or character is refused.
void TestFormMain::dosProgramVersion_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("valid");
    QTest::addRow("123_45") << "123_45" << true;
    QTest::addRow("007_09") << "007_09" << true;
    QTest::addRow("12_345") << "12_345" << false;
    QTest::addRow("123-45") << "123-45" << false;
    QTest::addRow("12345") << "12345" << false;
    QTest::addRow("abc_de") << "abc_de" << false;
    QTest::addRow("123_4x") << "123_4x" << false;
    QTest::addRow("empty") << "" << false;
}

void TestFormMain::dosProgramVersion()
{
    QFETCH(QString, version);
    QFETCH(bool, valid);
    fx_.setArgs({"App=keltados", "Ftp=h", "Dir=site"});
    fx_.addIni("ProgramVersion=" + version + "\r\n");
    // An error file of an earlier run is gone whatever this run finds.
    QDir().mkpath(fx_.root() + "upgrade");
    // A stale error file is put in place to show that start-up removes it on success and replaces
    // it on failure.
    WizardFixture::writeFile(fx_.root() + "upgrade/TARNWELD.ERR", "old error\r\n");
    // Setting the globals to -1 marks them unset, so a valid row proves that start-up wrote them.
    ProgramVersionMajor = ProgramVersionMinor = -1;

    makeForm(false);
    QCOMPARE(form_->StartupFailed(), !valid);
    // An invalid version shows no message box; it is reported only in the log and the error file.
    QVERIFY(fx_.messagesShown().isEmpty());
    const QByteArray err = WizardFixture::readFile(fx_.root() + "upgrade/TARNWELD.ERR");
    if (valid) {
        QVERIFY(!QFile::exists(fx_.root() + "upgrade/TARNWELD.ERR"));
        // For example, 007_09 gives major 7 and minor 9.
        QCOMPARE(ProgramVersionMajor, version.left(3).toInt());
        QCOMPARE(ProgramVersionMinor, version.mid(4).toInt());
        QVERIFY(fx_.logMessages().isEmpty());
    } else {
        const QString text = "Invalid program version [" + version + "].";
        // The error file holds exactly the new message and a CRLF; the old line was replaced, not
        // appended to.
        QCOMPARE(err, (text + "\r\n").toUtf8());
        QCOMPARE(fx_.logMessages(), QStringList{"ERROR: " + text});
    }
}

void TestFormMain::exclusiveAccessRefused()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost(false);
    fx_.addIni("ProductName=Acme Suite\r\n");
    // Another workstation uses the host: it holds a user slot.
    const QString control = fx_.serverFolder() + "KTUSER.CTL";
    // 200 zero bytes make a control file of valid length.
    WizardFixture::writeFile(control, QByteArray(200, '\0'));
    QProcess other;
    // A helper process takes user slot 7 and prints held once it has it. It keeps the slot until
    // it reads stop.
    other.start(QStringLiteral(KTUSER_EXE), {control, "slot", "7"});
    QVERIFY(other.waitForReadyRead(10000));
    QCOMPARE(other.readLine().trimmed(), QByteArray("held"));

    QElapsedTimer timer;
    timer.start();
    // Start-up retries the exclusive access and then gives up, so this call takes the whole retry
    // time.
    makeForm(false);
    QVERIFY(form_->StartupFailed());
    // 21 tries, 20 waits between them.
    QVERIFY2(timer.elapsed() >= 20 * sys::waits().exclusiveRetryMs, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(fx_.logMessages(), QStringList{"Unable to obtain exclusive system access"});
    QCOMPARE(fx_.messagesShown(),
             QStringList{"Unable to obtain exclusive system access. All other Acme Suite users must exit the program "
                         "before running this Marlowen program."});
    // Telling the helper to stop releases slot 7.
    other.write("stop\n");
    other.closeWriteChannel();
    QVERIFY(other.waitForFinished(10000));

    // Once the other has left, start-up takes the access and gives it back at
    // the end, so a third participant can have the exclusive byte.
    form_.reset();
    // Earlier dialog requests are cleared, so the second form starts with none recorded.
    DialogService::ClearRequests();
    makeForm(false);
    QVERIFY(!form_->StartupFailed());
    QProcess third;
    // While the form exists, a helper asking for exclusive access fails and exits non-zero.
    third.start(QStringLiteral(KTUSER_EXE), {control, "exclusive"});
    QVERIFY(third.waitForFinished(10000));
    QVERIFY(third.exitCode() != 0); // held by the window
    // Destroying the form gives the access back, so the next helper gets it and prints held.
    form_.reset();
    third.start(QStringLiteral(KTUSER_EXE), {control, "exclusive"});
    QVERIFY(third.waitForReadyRead(10000));
    QCOMPARE(third.readLine().trimmed(), QByteArray("held"));
    // Closing the helper's input lets it exit.
    third.closeWriteChannel();
    QVERIFY(third.waitForFinished(10000));
}

void TestFormMain::startupSetsWindowTexts()
{
    // The IgnoreBefore values reach the run unchanged, as strings.
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site", "IgnoreBeforeDate=20120101", "IgnoreBeforeSequence=002"});
    fx_.makeHost();
    fx_.addIni("ProductName=Acme Suite\r\nCopyRight=(c) Acme\r\nOwnershipComment=Owned by Acme\r\n");
    // Update scripts left in the program folder are removed at start-up.
    WizardFixture::writeFile(fx_.program() + "UPDATE.BAT", "old");
    WizardFixture::writeFile(fx_.program() + "update.sh", "old");
    makeForm();
    QVERIFY(!form_->StartupFailed());
    QVERIFY(!QFile::exists(fx_.program() + "UPDATE.BAT"));
    QVERIFY(!QFile::exists(fx_.program() + "update.sh"));
    QCOMPARE(form_->RzLabelWelcomeTop->text(), QString("Welcome to Acme Suite Marlowen!"));
    QVERIFY(form_->windowTitle().startsWith("Acme Suite Marlowen Version "));
    QCOMPARE(form_->Run().IgnoreBeforeDate(), QString("20120101"));
    QCOMPARE(form_->Run().IgnoreBeforeSequence(), QString("002"));
    // Result codes 0, 1, 6, 9 and -1 each have a name; any other code, such as 2, gives an empty
    // string.
    QCOMPARE(form_->Run().UpdateResultName(0), QString("Successful"));
    QCOMPARE(form_->Run().UpdateResultName(1), QString("Update Not Applicable"));
    QCOMPARE(form_->Run().UpdateResultName(6), QString("Non-Fatal Error"));
    QCOMPARE(form_->Run().UpdateResultName(9), QString("Fatal Error"));
    QCOMPARE(form_->Run().UpdateResultName(-1), QString("Failed To Install"));
    QCOMPARE(form_->Run().UpdateResultName(2), QString());
    QCOMPARE(form_->Run().PathSeparator(), QString("/"));
    // The window's own status bar is registered as the global status bar.
    QVERIFY(GlobalStatusBar == form_->QentStatusBarFtp);
    // The offscreen screen has 96 dpi: two lines, not wrapped.
    QCOMPARE(form_->RzLabelCopyRight->text(), QString("(c) Acme\nOwned by Acme"));
    QVERIFY(!form_->RzLabelCopyRight->wordWrap());
    bool wrap = false;
    // At 120 dpi the two lines are joined with a space and wrapping is asked for; at 96 dpi they
    // are joined with a CR and wrapping is not.
    QCOMPARE(TFormMain::OwnershipNotice(120, "(c) Acme", "Owned by Acme", &wrap), QString("(c) Acme Owned by Acme"));
    QVERIFY(wrap);
    QCOMPARE(TFormMain::OwnershipNotice(96, "(c) Acme", "Owned by Acme", &wrap), QString("(c) Acme\rOwned by Acme"));
    QVERIFY(!wrap);
    // The first activation logs an empty line, then the start.
    QCOMPARE(fx_.logMessages(), QStringList({"", "Auto-Update utility starting"}));
    // Later activations do not log again.
    form_->hide();
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QCOMPARE(fx_.logMessages().size(), 2);
}

// Each row gives the arguments, the log after the two start-up lines, the error file's content,
// and the word used in the status title.
void TestFormMain::updateWithoutEditionOrDir_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QString>("errorFile");
    QTest::addColumn<QString>("title");

    // With no App the brackets are empty: no value was given.
    QTest::addRow("no App") << QStringList{"Ftp=h", "Dir=site"}
                            << QStringList{"Initiating update sequence",
                                           "ERROR: Application not specified on command line or invalid []"}
                            << ""
                            << "Update";
    // Edition names are case-sensitive, so KELTA32 is invalid. The missing Dir is still reported
    // after that error.
    QTest::addRow("upper-case edition, no Dir")
        << QStringList{"App=KELTA32", "Ftp=h"}
        << QStringList{"Initiating update sequence",
                       "ERROR: Application not specified on command line or invalid [KELTA32]",
                       "ERROR: FTP directory not specified on command line"}
        << ""
        << "Update";
    QTest::addRow("kelta32, no Dir") << QStringList{"App=kelta32", "Ftp=h"}
                                     << QStringList{"Initiating update sequence",
                                                    "ERROR: FTP directory not specified on command line"}
                                     << ""
                                     << "Update";
    // Only the DOS edition writes the error file, and its wording says download instead of update.
    QTest::addRow("keltados, no Dir") << QStringList{"App=keltados", "Ftp=h"}
                                      << QStringList{"Initiating download sequence",
                                                     "ERROR: FTP directory not specified on command line"}
                                      << "FTP directory not specified on command line\r\n"
                                      << "Download";
}

void TestFormMain::updateWithoutEditionOrDir()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, logged);
    QFETCH(QString, errorFile);
    QFETCH(QString, title);
    fx_.setArgs(args);
    fx_.makeHost();
    // The version is needed for the DOS row's start-up to succeed.
    fx_.addIni("ProgramVersion=100_01\r\n");
    makeForm();
    QVERIFY(!form_->StartupFailed());
    clickUpdate();

    // mid(2) skips the blank line and the start line that activation logs.
    QCOMPARE(fx_.logMessages().mid(2), logged);
    checkState("Finish", "Step 3 of 3", false, false, true);
    QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    QCOMPARE(form_->RzLabelStatus->text(), title + " Process Not Completed.");
    // On Finish the Update action is disabled, so the run cannot be started again.
    QVERIFY(!form_->ActionUpdate->isEnabled());
    QCOMPARE(statusBarText(), QString());
    QCOMPARE(QString::fromUtf8(WizardFixture::readFile(fx_.root() + "upgrade/TARNWELD.ERR")), errorFile);
}

// The probe count and timing are the same for SFTP, HTTPS and the DOS edition.
void TestFormMain::threeFailedProbes_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<bool>("useHttp");
    QTest::addRow("kelta32 SFTP") << "kelta32" << false;
    QTest::addRow("kelta32 HTTPS") << "kelta32" << true;
    QTest::addRow("keltados") << "keltados" << false;
}

void TestFormMain::threeFailedProbes()
{
    QFETCH(QString, app);
    QFETCH(bool, useHttp);
    fx_.setArgs({"App=" + app, "Ftp=h", "Dir=site"});
    fx_.makeHost();
    // UseHTTP chooses which protocol the log names.
    fx_.addIni(QString("ProgramVersion=100_01\r\nUseHTTP=%1\r\n").arg(useHttp ? 1 : 0));
    makeForm();

    QElapsedTimer timer;
    timer.start();
    // clickUpdate returns only after the whole run, so elapsed covers all three probes.
    clickUpdate();
    const qint64 elapsed = timer.elapsed();
    // Two pauses between three probes of a refused port.
    QVERIFY2(elapsed >= 2 * sys::waits().probePauseMs, qPrintable(QString::number(elapsed)));
    // The upper bound rules out a fourth probe or an extra long wait; 5 s is slack for slow
    // machines.
    QVERIFY2(elapsed < 2 * sys::waits().probePauseMs + 5000, qPrintable(QString::number(elapsed)));

    const bool dos = app == "keltados";
    QCOMPARE(fx_.logMessages().mid(2),
             QStringList(
                 {dos ? "Initiating download sequence" : "Initiating update sequence",
                  useHttp ? "Connection Protocol: HTTPS" : "Connection Protocol: SFTP",
                  "Attempting to connect to the Internet", "Attempting to connect to the Internet (2nd attempt)",
                  "Attempting to connect to the Internet (3rd attempt)", "ERROR: Unable to connect to the Internet"}));
    // Only the DOS edition leaves an error file for the host.
    QCOMPARE(QString::fromUtf8(WizardFixture::readFile(fx_.root() + "upgrade/TARNWELD.ERR")),
             dos ? QString("Unable to connect to the Internet\r\n") : QString());
    checkState("Finish", "Step 3 of 3", false, false, true);
    QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    QCOMPARE(form_->RzLabelStatus->text(), QString(dos ? "Download" : "Update") + " Process Not Completed.");
    // The sequence never ran: the failed probes ended the run before it.
    QCOMPARE(run_->SequenceRuns, 0);
}

void TestFormMain::reachableRunsVersionCheckThenSequence()
{
    // A listening local server makes the probe succeed on its first try.
    QTcpServer probeTarget;
    QVERIFY(probeTarget.listen(QHostAddress::LocalHost, 0));
    fx_.setProbeTarget(probeTarget.serverPort());
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    makeForm();
    int checks = 0;
    // The version check counts its calls and always passes.
    run_->VersionCheck = [&checks](TFormMain&) {
        ++checks;
        return true;
    };
    QStringList seen;
    // The sequence records the state it starts in, then picks the Success sub-page and the Finish
    // page itself.
    run_->Sequence = [this, &seen](TFormMain& f) {
        seen << f.MainPageName() << f.RzLabelStep->text() << f.RzLabelStatus->text();
        // The digits are Update visible, Cancel visible, Exit visible and Update enabled; 0101
        // means only Cancel is shown and the action is enabled.
        seen << QString::number(f.RzBitBtnUpdate->isVisible()) + QString::number(f.RzBitBtnCancel->isVisible()) +
                    QString::number(f.RzToolBarButtonFinish->isVisible()) +
                    QString::number(f.ActionUpdate->isEnabled());
        f.SelectFinishPage("Success");
        f.SelectMainPage("Finish");
    };
    clickUpdate();

    QCOMPARE(checks, 1);
    // Update is hidden; its action is enabled again on every page but Finish.
    QCOMPARE(seen, QStringList({"Connect", "Step 2 of 3", "Processing updates.", "0101"}));
    QCOMPARE(fx_.logMessages().mid(2), QStringList({"Initiating update sequence", "Connection Protocol: SFTP",
                                                    "Attempting to connect to the Internet"}));
    checkState("Finish", "Step 3 of 3", false, false, true);
    QCOMPARE(form_->FinishPageName(), QString("Success"));
    QCOMPARE(form_->RzLabelStatus->text(), QString("Update Process Complete!"));
    // The ProcessDone global is set once the run has ended.
    QVERIFY(ProcessDone);
    QVERIFY(!form_->ActionUpdate->isEnabled());
}

void TestFormMain::failedVersionCheck_data()
{
    QTest::addColumn<QString>("app");
    QTest::addRow("kelta32") << "kelta32";
    QTest::addRow("keltados") << "keltados";
}

void TestFormMain::failedVersionCheck()
{
    QFETCH(QString, app);
    QTcpServer probeTarget;
    QVERIFY(probeTarget.listen(QHostAddress::LocalHost, 0));
    fx_.setProbeTarget(probeTarget.serverPort());
    fx_.setArgs({"App=" + app, "Ftp=h", "Dir=site"});
    fx_.makeHost();
    fx_.addIni("ProgramVersion=100_01\r\n");
    makeForm();
    // This test program carries no build number: the check fails at once,
    // before it logs anything of its own.
    clickUpdate();
    const bool dos = app == "keltados";
    const QStringList log = fx_.logMessages();
    // Only the last two lines are compared; earlier lines differ between the editions.
    QCOMPARE(log.mid(log.size() - 2), QStringList({"Attempting to connect to the Internet",
                                                   "ERROR: Unable to check for newer versions of this program"}));
    QCOMPARE(QString::fromUtf8(WizardFixture::readFile(fx_.root() + "upgrade/TARNWELD.ERR")),
             dos ? QString("Unable to check for newer versions of this program\r\n") : QString());
    QCOMPARE(form_->MainPageName(), QString("Finish"));
    QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    // VersionChecked is true even though the check failed.
    QVERIFY(form_->Run().VersionChecked());
}

void TestFormMain::enterPressesUpdate()
{
    // With no Dir the run fails at once on the missing FTP directory, so it is over when keyClick
    // returns.
    fx_.setArgs({"App=kelta32", "Ftp=h"});
    fx_.makeHost();
    makeForm();
    // Return on the window triggers Update, the focused button on Welcome.
    QTest::keyClick(form_.get(), Qt::Key_Return);
    QVERIFY(fx_.logMessages().contains("Initiating update sequence"));
    QCOMPARE(form_->MainPageName(), QString("Finish"));
    // On Finish Update is gone: Enter starts nothing.
    const qsizetype lines = fx_.logMessages().size();
    QTest::keyClick(form_.get(), Qt::Key_Return);
    QCOMPARE(fx_.logMessages().size(), lines);
}

void TestFormMain::cancelOnWelcome_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<bool>("byKey");
    QTest::addRow("Esc, kelta32") << "kelta32" << true;
    QTest::addRow("Esc, keltados") << "keltados" << true;
    QTest::addRow("status-bar action, kelta32") << "kelta32" << false;
}

void TestFormMain::cancelOnWelcome()
{
    QFETCH(QString, app);
    QFETCH(bool, byKey);
    fx_.setArgs({"App=" + app, "Ftp=h", "Dir=site"});
    fx_.makeHost();
    fx_.addIni("ProgramVersion=100_01\r\n");
    makeForm();
    if (byKey)
        QTest::keyClick(form_.get(), Qt::Key_Escape);
    else
        form_->QentStatusBarFtp->RzToolbarButtonGlobalCancelClick();

    // Cancel on Welcome logs only the cancellation; no sequence is started.
    QCOMPARE(fx_.logMessages().mid(2), QStringList{"Operation cancelled at user's request"});
    checkState("Finish", "Step 3 of 3", false, false, true);
    QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    const QString title = app == "keltados" ? "Download" : "Update";
    QCOMPARE(form_->RzLabelStatus->text(), title + " Process Cancelled.");
    // Entering Finish cleared the status bar after "Cancelling....".
    QCOMPARE(statusBarText(), QString());
    QVERIFY(form_->Run().CancelRequested());
    QVERIFY(form_->Run().Failed());
    // Cancel also aborts the run's FTP object, even though nothing was connected.
    QVERIFY(form_->Run().Ftp()->Aborted());
    QVERIFY(ProcessDone);
}

void TestFormMain::cancelDuringRun_data()
{
    QTest::addColumn<bool>("byKey");
    QTest::addRow("Esc") << true;
    QTest::addRow("Cancel button") << false;
}

void TestFormMain::cancelDuringRun()
{
    QFETCH(bool, byKey);
    // Restart=TRUE with Local= runs the sequence from the local root when the window is activated,
    // without probes.
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site", "Restart=TRUE", "Local=" + fx_.root()});
    fx_.makeHost();
    QStringList trace;
    form_ = makeScriptedForm(run_);
    run_->Sequence = [&](TFormMain& f) {
        // Cancel is sent 20 ms into the sequence by a timer that fires only while the sequence
        // processes events.
        QTimer::singleShot(20, &f, [&f, byKey] {
            if (byKey)
                QTest::keyClick(&f, Qt::Key_Escape);
            else
                QTest::mouseClick(f.RzBitBtnCancel, Qt::LeftButton);
        });
        // The sequence checks the flags between its steps, as the real ones do.
        while (!f.Run().CancelRequested() && !f.Run().Failed())
            f.ProcessMessages();
        // The recorded page shows that Cancel had already moved the window to Finish before the
        // sequence noticed.
        trace << "noticed" << f.MainPageName();
        f.SelectMainPage("Finish");
    };
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // QTRY_ is used because the sequence starts from activation, not from a call made by the test.
    QTRY_COMPARE(run_->SequenceRuns, 1);

    QCOMPARE(trace, QStringList({"noticed", "Finish"}));
    QVERIFY(fx_.logMessages().contains("Operation cancelled at user's request"));
    checkState("Finish", "Step 3 of 3", false, false, true);
    QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    QCOMPARE(form_->RzLabelStatus->text(), QString("Update Process Cancelled."));
    QCOMPARE(statusBarText(), QString());
}

void TestFormMain::escOnFinishKeepsSubPage()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site", "Restart=TRUE", "Local=" + fx_.root()});
    fx_.makeHost();
    form_ = makeScriptedForm(run_);
    run_->Sequence = [](TFormMain& f) {
        f.SelectFinishPage("Success");
        f.SelectMainPage("Finish");
    };
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QTRY_COMPARE(form_->MainPageName(), QString("Finish"));
    QCOMPARE(form_->RzLabelStatus->text(), QString("Update Process Complete!"));

    // Esc on Finish keeps the Success sub-page but switches the status title to cancelled. Finish
    // was already entered, so nothing clears Cancelling.... from the status bar.
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    QCOMPARE(form_->FinishPageName(), QString("Success"));
    QCOMPARE(form_->RzLabelStatus->text(), QString("Update Process Cancelled."));
    QCOMPARE(statusBarText(), QString("Cancelling...."));
    QCOMPARE(fx_.logMessages().last(), QString("Operation cancelled at user's request"));
    // Exit stays visible, so the window can still be left.
    QVERIFY(form_->RzToolBarButtonFinish->isVisible());
}

void TestFormMain::exitDuringRunUnwindsSequence()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site", "Restart=TRUE", "Local=" + fx_.root()});
    fx_.makeHost();
    bool wentOn = false;
    form_ = makeScriptedForm(run_);
    run_->Sequence = [&wentOn](TFormMain& f) {
        // Exit is reached through the File menu while the run goes on.
        QTimer::singleShot(20, &f, [&f] {
            for (QAction* a : f.MenuFile->actions())
                if (a->text() == "&Exit")
                    a->trigger();
        });
        // Exit never hands control back to this loop: wentOn stays false and the page is never set
        // to Finish.
        for (int i = 0; i < 100000; ++i)
            f.ProcessMessages(); // raises the silent abort after Exit
        wentOn = true;
        f.SelectMainPage("Finish");
    };
    form_->show();
    form_->activateWindow();
    QTRY_COMPARE(run_->SequenceRuns, 1);
    // Exit hides the window once the sequence has unwound.
    QTRY_VERIFY(!form_->isVisible());

    QVERIFY(!wentOn);
    QVERIFY(form_->Run().CancelRequested());
    QVERIFY(form_->Run().Ftp()->Aborted());
    // The page is still Connect, because the sequence was unwound partway through.
    QCOMPARE(form_->MainPageName(), QString("Connect"));
    QCOMPARE(fx_.logMessages().last(), QString("Auto-Update utility exiting"));
}

void TestFormMain::exitDuringTransferDoesNothing()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site", "Restart=TRUE", "Local=" + fx_.root()});
    fx_.makeHost();
    bool stillOpen = false;
    form_ = makeScriptedForm(run_);
    run_->Sequence = [&stillOpen](TFormMain& f) {
        // While a transfer display is open, Exit is ignored: the window stays and no cancel is
        // requested.
        BeginTransferDisplay(1000);
        f.ActionExit->trigger();
        f.ProcessMessages();
        stillOpen = f.isVisible();
        // Closing the display lets the sequence finish normally on Success.
        EndProgressDisplay();
        f.SelectFinishPage("Success");
        f.SelectMainPage("Finish");
    };
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QTRY_COMPARE(run_->SequenceRuns, 1);
    QVERIFY(stillOpen);
    QVERIFY(!form_->Run().CancelRequested());
    QCOMPARE(form_->FinishPageName(), QString("Success"));
    QVERIFY(!fx_.logMessages().contains("Auto-Update utility exiting"));
}

void TestFormMain::exitAfterRunAndOnWelcome_data()
{
    QTest::addColumn<bool>("afterRun");
    QTest::addRow("Welcome") << false;
    QTest::addRow("Finish") << true;
}

void TestFormMain::exitAfterRunAndOnWelcome()
{
    QFETCH(bool, afterRun);
    // With no Dir the run fails at once, so the Finish row reaches Finish within clickUpdate.
    fx_.setArgs({"App=kelta32", "Ftp=h"});
    fx_.makeHost();
    makeForm();
    if (afterRun) {
        clickUpdate();
        QCOMPARE(form_->MainPageName(), QString("Finish"));
    }
    // The Exit button, on Welcome or on Finish, hides the window and counts as a cancel request.
    QTest::mouseClick(form_->RzToolBarButtonFinish, Qt::LeftButton);
    QVERIFY(!form_->isVisible());
    QVERIFY(form_->Run().CancelRequested());
    QCOMPARE(fx_.logMessages().last(), QString("Auto-Update utility exiting"));
    // Shutdown gives up the exclusive access: another participant may have it.
    form_.reset();
}

void TestFormMain::printShortcutWhileHidden()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    makeForm();
    QSignalSpy printed(form_->ActionPrint, &QAction::triggered);
    QVERIFY(!form_->ActionPrint->isVisible());
    // Ctrl+P triggers Print even while its action is hidden.
    QTest::keyClick(form_.get(), Qt::Key_P, Qt::ControlModifier);
    QCOMPARE(printed.count(), 1);
    // It asks for a printer (declined here).
    QCOMPARE(DialogService::Requests().last().kind, DialogService::Kind::Print);
    form_->ActionPrint->setVisible(true);
    QTest::keyClick(form_.get(), Qt::Key_P, Qt::ControlModifier);
    QCOMPARE(printed.count(), 2);
    form_->ActionPrint->setVisible(false);
    // Once the action is disabled, the shortcut no longer triggers it.
    form_->ActionPrint->setEnabled(false);
    QTest::keyClick(form_.get(), Qt::Key_P, Qt::ControlModifier);
    QCOMPARE(printed.count(), 2);
}

// Restart must be exactly TRUE; Local alone does nothing; a local root without a trailing
// separator is given one.
void TestFormMain::restartModes_data()
{
    QTest::addColumn<QString>("restart");
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("restarts");
    QTest::addRow("restart") << "TRUE"
                             << "" << true;
    QTest::addRow("lower-case true") << "true"
                                     << "" << false;
    QTest::addRow("local restart, no separator") << "TRUE"
                                                 << "src" << true;
    QTest::addRow("local restart, separator") << "TRUE"
                                              << "src/" << true;
    QTest::addRow("Local without restart") << ""
                                           << "src" << false;
}

void TestFormMain::restartModes()
{
    QFETCH(QString, restart);
    QFETCH(QString, local);
    QFETCH(bool, restarts);
    QStringList args{"App=kelta32", "Ftp=h", "Dir=site"};
    if (!restart.isEmpty())
        args << "Restart=" + restart;
    // Local is passed as an absolute path under the fixture root.
    const QString localDir = local.isEmpty() ? QString() : fx_.root() + local;
    if (!local.isEmpty())
        args << "Local=" + localDir;
    fx_.setArgs(args);
    fx_.makeHost();
    QString sourceShown;
    form_ = makeScriptedForm(run_);
    // The status bar text is captured as the sequence starts, when it names the local source.
    run_->Sequence = [&sourceShown](TFormMain& f) {
        sourceShown = GlobalStatusBar ? GlobalStatusBar->Status() : QString();
        f.SelectFinishPage("NoUpdate");
        f.SelectMainPage("Finish");
    };
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // Gives the restart started by activation time to run before the log is read.
    QTest::qWait(50);

    const QStringList log = fx_.logMessages();
    // Without a restart only the two start lines appear, Welcome stays, and local mode is off even
    // when Local was given.
    if (!restarts) {
        QCOMPARE(log, QStringList({"", "Auto-Update utility starting"}));
        QCOMPARE(form_->MainPageName(), QString("Welcome"));
        QVERIFY(!form_->Run().RestartHandled());
        QVERIFY(!form_->Run().LocalMode());
        return;
    }
    QVERIFY(form_->Run().RestartHandled());
    QVERIFY(form_->Run().VersionChecked());
    QStringList expected{"", "Auto-Update utility starting", "Performing \"restart\" sequence"};
    if (local.isEmpty()) {
        // The Internet is checked (and here unreachable); no self-update check.
        expected << "Initiating update sequence"
                 << "Connection Protocol: SFTP"
                 << "Attempting to connect to the Internet"
                 << "Attempting to connect to the Internet (2nd attempt)"
                 << "Attempting to connect to the Internet (3rd attempt)"
                 << "ERROR: Unable to connect to the Internet";
        QCOMPARE(log, expected);
        // The unreachable Internet ends the restart before the sequence runs.
        QCOMPARE(run_->SequenceRuns, 0);
        QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
        return;
    }
    // A local restart skips the probes and logs where it restarts from.
    expected << "Restarting from local source directory"
             << "Initiating update sequence";
    QCOMPARE(log, expected);
    const QString withSeparator = fx_.root() + "src/";
    QVERIFY(form_->Run().LocalMode());
    // Both src and src/ end up as src/.
    QCOMPARE(form_->Run().LocalSourceDir(), withSeparator);
    QCOMPARE(form_->Run().PathSeparator(), QString("/"));
    QCOMPARE(form_->Run().Ftp()->FolderType(), ftLocal);
    QCOMPARE(sourceShown, "Update source = " + withSeparator);
    QCOMPARE(run_->SequenceRuns, 1);
    QCOMPARE(form_->FinishPageName(), QString("NoUpdate"));
    QCOMPARE(form_->RzLabelStatus->text(), QString("Update Process Complete!"));
    // Handled once: a later activation does not start again.
    form_->hide();
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QCOMPARE(run_->SequenceRuns, 1);
}

void TestFormMain::dosWording()
{
    fx_.setArgs({"App=keltados", "Ftp=h", "Dir=site"});
    // Contact details are set to show that the DOS edition ignores them.
    fx_.addIni("ProgramVersion=100_01\r\nContactName=Pat\r\nContactPhone=555\r\n");
    makeForm();
    QCOMPARE(form_->RzLabelWelcomeBottom->text(),
             QString("If updates are available, they will be downloaded and queued for installation."));
    QCOMPARE(form_->RzLabelSuccessful->text(),
             QString("You have successfully downloaded all applicable update files.\r\n\r\nClick the 'Exit' button to "
                     "continue the update process.\r\n\r\nThank you for using Marlowen."));
    QCOMPARE(form_->RzLabelSucceeded->text(),
             QString("Marlowen has completed successfully.\r\n\r\nThere are no applicable update files available at "
                     "this time.\r\n\r\nClick the 'Exit' button to finish the update process.\r\n\r\nThank you for "
                     "using Marlowen."));
    QCOMPARE(form_->MenuItemViewUpdateHistory->text(), QString("View Download History"));
    // The Options menu is hidden in the DOS edition.
    QVERIFY(!form_->MenuOptions->menuAction()->isVisible());
    // The DOS edition keeps the design failure texts: no contact suffix.
    QVERIFY(form_->RzLabelUpdateFailed->text().endsWith("contact technical support."));
    QCOMPARE(form_->Run().SequenceWord(), QString("download"));
    QCOMPARE(form_->Run().SequenceTitle(), QString("Download"));

    // The Options menu stays hidden, the local source cannot be chosen from it.
    QStringList top;
    // Only visible entries are listed; the two actions on the bar itself start hidden, as in
    // layoutAndDesignTexts.
    for (QAction* a : form_->menuBar()->actions())
        if (a->isVisible())
            top << a->text();
    QCOMPARE(top, QStringList({"&File", "&View"}));
}

// The failure texts end in a suffix built from ContactName and ContactPhone. It is contact:, a
// blank line, then the name, with at and the phone added when both are set. A phone alone gives
// contact <phone>., and neither keeps the usual words.
void TestFormMain::contactSuffix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("ending");
    QTest::addRow("both") << "Pat Lee"
                          << "555-0100"
                          << "contact:\r\n\r\nPat Lee at 555-0100";
    QTest::addRow("name only") << "Pat Lee"
                               << ""
                               << "contact:\r\n\r\nPat Lee";
    QTest::addRow("phone only") << ""
                                << "555-0100"
                                << "contact 555-0100.";
    QTest::addRow("neither") << ""
                             << ""
                             << "contact technical support.";
}

void TestFormMain::contactSuffix()
{
    QFETCH(QString, name);
    QFETCH(QString, phone);
    QFETCH(QString, ending);
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    // Both keys are written even when empty; an empty value acts as if it were absent.
    fx_.addIni("ContactName=" + name + "\r\nContactPhone=" + phone + "\r\n");
    makeForm();
    const QString connectLead =
        "Marlowen was unable to connect to the update server.\r\n\r\nPlease try again later.\r\n\r\n"
        "If you see this message several times ";
    const QString updateLead =
        "Marlowen was unable to complete the update process.\r\n\r\nPlease try again later.\r\n\r\n"
        "If you see this message several times ";
    QCOMPARE(form_->RzLabelConnectFailed->text(), connectLead + ending);
    QCOMPARE(form_->RzLabelUpdateFailed->text(), updateLead + ending);
}

// The exit status is 0 for Success or NoUpdate, 1 for a failed run and 2 for Cancel. The last row
// has no Restart, so the version check runs first.
void TestFormMain::unattendedOutcome_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<int>("status");
    QTest::addRow("success") << "Success" << true << 0;
    QTest::addRow("no update") << "NoUpdate" << true << 0;
    // failed and cancel are keywords the sequence acts on, not page names.
    QTest::addRow("failed") << "failed" << true << 1;
    QTest::addRow("cancelled") << "cancel" << true << 2;
    QTest::addRow("self-update check runs first") << "Success" << false << 0;
}

void TestFormMain::unattendedOutcome()
{
    QFETCH(QString, outcome);
    QFETCH(bool, restart);
    QFETCH(int, status);
    QTcpServer probeTarget;
    QVERIFY(probeTarget.listen(QHostAddress::LocalHost, 0));
    // A listening probe target lets the row without Restart get past the probes.
    fx_.setProbeTarget(probeTarget.serverPort());
    QStringList args{"App=kelta32", "Ftp=h", "Dir=site", "Unattended=TRUE"};
    if (restart)
        args << "Restart=TRUE";
    fx_.setArgs(args);
    fx_.makeHost();
    int checks = 0;
    form_ = makeScriptedForm(run_);
    run_->VersionCheck = [&checks](TFormMain&) {
        ++checks;
        return true;
    };
    run_->Sequence = [outcome](TFormMain& f) {
        if (outcome == "cancel") {
            // Cancel moves to Finish by itself, so the sequence returns without choosing a page.
            f.ActionCancel->trigger();
            return;
        }
        if (outcome == "failed")
            f.Run().SetFailed(true);
        else
            f.SelectFinishPage(outcome);
        f.SelectMainPage("Finish");
    };
    // Unattended=TRUE starts the run when the window is activated, even without Restart.
    QVERIFY(form_->Unattended());
    form_->show();
    form_->activateWindow();
    QTRY_COMPARE(run_->SequenceRuns, 1);
    // It ends by itself once the run has unwound.
    QTRY_VERIFY(!form_->isVisible());
    QCOMPARE(form_->ExitStatus(), status);
    // With Restart the version check is never called; without it, it is called once.
    QCOMPARE(checks, restart ? 0 : 1);
    QCOMPARE(form_->MainPageName(), QString("Finish"));
    QCOMPARE(fx_.logMessages().last(), QString("Auto-Update utility exiting"));
}

void TestFormMain::viewMenuFollowsLogFile()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    makeForm(false);
    QVERIFY(!QFile::exists(fx_.program() + "TARNWELD.LOG"));
    // Emitting aboutToShow by hand updates the action's enabled state, as opening the menu would.
    QMetaObject::invokeMethod(form_->MenuView, "aboutToShow");
    QVERIFY(!form_->ActionViewActivityLog->isEnabled());
    // The first logged line creates the log file.
    LogActivity("something");
    QVERIFY(!form_->ActionViewActivityLog->isEnabled()); // only when the menu opens
    QMetaObject::invokeMethod(form_->MenuView, "aboutToShow");
    QVERIFY(form_->ActionViewActivityLog->isEnabled());
}

void TestFormMain::viewActivityLogStartsViewer()
{
    // The desktop's viewer stands in as a script that notes its argument and
    // stays open for a while: the action must not wait for it.
    const QString bin = fx_.root() + "bin/";
    QDir().mkpath(bin);
    const QString noted = fx_.root() + "viewer-args";
    // The script writes its arguments and working directory, joined by |, into the noted file and
    // then sleeps 5 s.
    WizardFixture::writeFile(
        bin + "xdg-open", QString("#!/bin/sh\nprintf '%s|%s' \"$*\" \"$(pwd)\" > '%1'\nsleep 5\n").arg(noted).toUtf8());
    QFile::setPermissions(bin + "xdg-open", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray oldPath = qgetenv("PATH");
    // The script's folder goes first on PATH, so the script is the xdg-open that is found.
    qputenv("PATH", bin.toLocal8Bit() + ":" + oldPath);

    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    makeForm();
    QElapsedTimer timer;
    timer.start();
    form_->ActionViewActivityLog->trigger();
    const qint64 elapsed = timer.elapsed();
    // PATH is restored right after the trigger, before any check can fail and leave it changed.
    qputenv("PATH", oldPath);
    // Under 3 s against a 5 s sleep shows that the viewer is started without waiting for it to
    // end.
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
    QTRY_VERIFY(QFile::exists(noted));
    // The viewer receives the log file's path and runs in the program folder, compared as a
    // canonical path.
    QTRY_COMPARE(QString::fromUtf8(WizardFixture::readFile(noted)),
                 fx_.program() + "TARNWELD.LOG|" + QDir(fx_.program()).canonicalPath());
}

void TestFormMain::preferencesThroughMenu_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addRow("OK") << true;
    QTest::addRow("Cancel") << false;
}

void TestFormMain::preferencesThroughMenu()
{
    QFETCH(bool, ok);
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    // UseHTTP=1 makes the dialog's HTTP box start checked.
    fx_.addIni("UseHTTP=1\r\n");
    makeForm();
    const QByteArray before = WizardFixture::readFile(fx_.program() + "TARNWELD.INI");
    QString caption;
    bool passiveShown = true;
    bool httpShown = false;
    // The dialog is modal, so this timer, started before the trigger, finds and answers it from
    // inside the dialog's event loop.
    QTimer::singleShot(50, this, [&] {
        TFormPreferences* dialog = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<TFormPreferences*>(w); d && d->isVisible())
                dialog = d;
        // If no dialog is visible yet, the timer does nothing and the captured values make the
        // case fail.
        if (!dialog)
            return;
        caption = dialog->windowTitle();
        passiveShown = dialog->chkUsePassiveFTP->isChecked();
        httpShown = dialog->chkUseHTTP->isChecked();
        // Passive mode is turned on in both rows; only OK keeps the change.
        dialog->chkUsePassiveFTP->setChecked(true);
        if (ok)
            QTest::keyClick(dialog, Qt::Key_Return); // OK is the default button
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
    });
    form_->ActionPreferences->trigger();

    QCOMPARE(caption, QString("Preferences"));
    QVERIFY(!passiveShown);
    QVERIFY(httpShown);
    const QString ini = QString::fromUtf8(WizardFixture::readFile(fx_.program() + "TARNWELD.INI"));
    if (ok) {
        QVERIFY(Settings.UsePassiveFTP);
        QVERIFY(Settings.UseHTTP);
        QVERIFY2(ini.contains("UsePassiveFTP=1\r\n"), qPrintable(ini));
        QVERIFY2(ini.contains("UseHTTP=1\r\n"), qPrintable(ini));
        // The saved value also reads back through the settings helper under Identification.
        QCOMPARE(IniReadBool(SettingsFileName(), "Identification", "UsePassiveFTP", false), true);
    } else {
        QVERIFY(!Settings.UsePassiveFTP);
        // Cancel leaves the settings file unchanged, byte for byte.
        QCOMPARE(WizardFixture::readFile(fx_.program() + "TARNWELD.INI"), before);
    }
}

void TestFormMain::localSourceChoice()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    fx_.addIni("ProductName=Acme Suite\r\n");
    // A valid local root holds a folder named after the edition; bad has none.
    QDir().mkpath(fx_.root() + "good/kelta32");
    QDir().mkpath(fx_.root() + "bad");
    makeForm();
    QString answer = fx_.root() + "good";
    // The folder browser is accepted only while answer is non-empty; every other dialog is always
    // accepted.
    DialogService::SetResponder([&answer](const DialogService::Request& r) {
        DialogService::Answer a;
        a.accepted = r.kind != DialogService::Kind::FolderBrowser || !answer.isEmpty();
        a.folder = answer;
        return a;
    });
    form_->ActionUpdateLocal->trigger();
    QVERIFY(form_->Run().LocalMode());
    // The chosen folder is given a trailing separator.
    QCOMPARE(form_->Run().LocalSourceDir(), fx_.root() + "good/");
    QCOMPARE(fx_.logMessages().last(), "Local Source Directory = '" + fx_.root() + "good/'");
    QCOMPARE(statusBarText(), "Update source = " + fx_.root() + "good/");
    QCOMPARE(DialogService::Requests().last().text, QString("Please Select Local Update Root Folder"));
    QCOMPARE(DialogService::Requests().last().title, QString("Acme Suite Marlowen"));

    answer.clear(); // cancelled: the choice stays
    form_->ActionUpdateLocal->trigger();
    QVERIFY(form_->Run().LocalMode());

    // A root without the edition's folder turns local mode off, shows a message and logs nothing.
    answer = fx_.root() + "bad";
    const qsizetype lines = fx_.logMessages().size();
    form_->ActionUpdateLocal->trigger();
    QVERIFY(!form_->Run().LocalMode());
    QCOMPARE(form_->Run().PathSeparator(), QString("/"));
    QCOMPARE(fx_.messagesShown().last(), QString("This folder does not contain an update for Acme Suite."));
    QCOMPARE(fx_.logMessages().size(), lines);
}

void TestFormMain::shutdownRemovesWorkFiles()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    makeForm();
    WizardFixture::writeFile(fx_.program() + "RELEASE.RTF", "{\\rtf1}");
    WizardFixture::writeFile(fx_.program() + "TEMP.TXT", "x");
    // Destroying the form removes RELEASE.RTF and TEMP.TXT from the program folder and clears the
    // global status bar.
    form_.reset();
    QVERIFY(!QFile::exists(fx_.program() + "RELEASE.RTF"));
    QVERIFY(!QFile::exists(fx_.program() + "TEMP.TXT"));
    QVERIFY(GlobalStatusBar.isNull());
}

// The window shows the wait cursor while the remote database connects: a
// timer that looks at the cursor during a refused connect, with its pauses
// between attempts, always finds it; once the attempts end it is gone.
void TestFormMain::waitCursorWhileDatabaseConnects()
{
    fx_.setArgs({"App=kelta32", "Ftp=h", "Dir=site"});
    fx_.makeHost();
    // A separate data module, made before the form, is the one whose connection is timed.
    auto data = std::make_unique<Tdm>();
    QCOMPARE(data->CreationError(), QString());
    makeForm();
    QVERIFY(!form_->StartupFailed());
    // No override cursor is set before the connection starts.
    QVERIFY(!QApplication::overrideCursor());

    // The client version function and the retry wait are saved here and restored after the call.
    const auto clientVersion = ClientLibraryMajorVersion;
    const int retryMs = sys::waits().databaseRetryMs;
    ClientLibraryMajorVersion = [] { return 15; }; // a direct connection
    // 50 ms between attempts keeps the case short while still leaving pauses for the 5 ms poll to
    // fall into.
    sys::waits().databaseRetryMs = 50;
    Settings.DatabaseDomain = QStringLiteral("localhost");
    // The database path points at a loopback port with nothing listening, so each attempt is
    // refused.
    Settings.Database =
        QStringLiteral("\\\\127.0.0.1:%1\\database\\tarnweld\\kelta32").arg(WizardFixture::closedLoopbackPort());
    int polls = 0;
    int waiting = 0;
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, this, [&] {
        ++polls;
        const QCursor* cursor = QApplication::overrideCursor();
        if (cursor && cursor->shape() == Qt::WaitCursor)
            ++waiting;
    });
    poll.start();
    // The poll fires only while ConnectRemoteDatabase processes events, so polls > 0 shows that
    // events run during the attempts.
    const bool connected = data->ConnectRemoteDatabase(1);
    poll.stop();
    ClientLibraryMajorVersion = clientVersion;
    sys::waits().databaseRetryMs = retryMs;

    QVERIFY(!connected);
    QVERIFY2(data->LastConnectionError().contains("refused", Qt::CaseInsensitive),
             qPrintable(data->LastConnectionError()));
    QVERIFY(polls > 0);
    // Every poll saw the wait cursor, pauses included.
    QCOMPARE(waiting, polls);
    // The cursor is restored once the attempts end.
    QVERIFY(!QApplication::overrideCursor());
    form_.reset();
}

QTEST_MAIN(TestFormMain)
#include "tst_formmain.moc"
