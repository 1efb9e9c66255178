// The DOS download sequence inside the main window: which listed names are
// archives newer than the host's version, and Cancel during the second of
// three archives, in its transfer and after it.

#include "WizardFixture.h"

#include "Dm.h"
#include "QentTable.h"

#include <QAction>
#include <QLabel>
#include <QTimer>

// Test cases for the archive-name rule and for Cancel during a three-archive DOS download. init
// gives each case a fresh fixture, a settings file with version 512_03 and a new data module, and
// cleanup removes them.
class TestDosDownloadForm : public QObject {
    Q_OBJECT

private slots:
    void newerArchive_data();
    void newerArchive();
    void cancelDuringSecondArchive_data();
    void cancelDuringSecondArchive();
    void init();
    void cleanup();

private:
    // Gives the file names recorded in the update history table, in table order, so they can be
    // compared with the listing of the upgrade folder.
    QStringList history();

    // Per-case fixture: it holds the temporary folders, the settings file, the command-line
    // arguments, and the captured log and message boxes.
    WizardFixture fx_;
    // Data module made in init; the form of the cancel case uses the update history table held
    // here.
    std::unique_ptr<Tdm> dm_;
    // Only the cancel case makes a form; in the version cases it stays null.
    std::unique_ptr<TFormMain> form_;
};

void TestDosDownloadForm::init()
{
    // If setUp fails, the case stops before any settings are written.
    QVERIFY(fx_.setUp());
    // Version 512_03 is what the cancel case's archives 512_04, 512_05 and 512_06 are newer than.
    fx_.addIni("ProgramVersion=512_03\r\nWaitForDatabaseSeconds=0\r\n");
    dm_ = std::make_unique<Tdm>();
    // An empty CreationError means the data module was built; on failure the comparison prints its
    // text.
    QCOMPARE(dm_->CreationError(), QString());
}

void TestDosDownloadForm::cleanup()
{
    // The form is destroyed first, while the data module still exists, and the fixture is torn
    // down last.
    form_.reset();
    dm_.reset();
    fx_.tearDown();
}

QStringList TestDosDownloadForm::history()
{
    QStringList names;
    tQentTable* t = dm_->TableUpdateHistory;
    // Refresh is called so that rows the run wrote after the table was opened are seen.
    t->Refresh();
    for (t->First(); !t->Eof(); t->Next())
        names << QFileInfo(t->FieldByName("UPDATE_FILE_NAME")->AsString()).fileName();
    return names;
}

// Each row gives an installed major and minor, an archive name, and whether that name counts as
// newer. Together the rows fix the accepted shape: exactly ten characters, three ASCII digits, a
// fourth character that need not be an underscore (but not a slash or backslash), two ASCII
// digits, then .ZIP in any letter case. A name is newer when its major is higher, or when the
// major is equal and the patch is higher; 511_99 loses to 512_03 despite its higher patch.
void TestDosDownloadForm::newerArchive_data()
{
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("newer");
    // The installed version 512_03.
    QTest::addRow("same version, next patch") << 512 << 3 << "512_04.ZIP" << true;
    QTest::addRow("same version, patch 99") << 512 << 3 << "512_99.ZIP" << true;
    QTest::addRow("same version and patch") << 512 << 3 << "512_03.ZIP" << false;
    QTest::addRow("same version, older patch") << 512 << 3 << "512_02.ZIP" << false;
    QTest::addRow("next version, patch 00") << 512 << 3 << "513_00.ZIP" << true;
    QTest::addRow("higher version, lower patch") << 512 << 3 << "600_01.ZIP" << true;
    QTest::addRow("older version, higher patch") << 512 << 3 << "511_99.ZIP" << false;
    QTest::addRow("lower-case extension") << 512 << 3 << "512_04.zip" << true;
    QTest::addRow("mixed-case extension") << 512 << 3 << "512_04.Zip" << true;
    // X in place of the underscore is accepted, so that position is not required to be an
    // underscore.
    QTest::addRow("fourth character not read") << 512 << 3 << "512X04.ZIP" << true;
    // One character too many before the extension is refused, even when it is a blank.
    QTest::addRow("eleven characters") << 512 << 3 << "512_04X.ZIP" << false;
    QTest::addRow("eleven characters, blank") << 512 << 3 << "512_04 .ZIP" << false;
    QTest::addRow("nine characters") << 512 << 3 << "51204.ZIP" << false;
    // Only the ZIP extension is accepted.
    QTest::addRow("other extension") << 512 << 3 << "512_04.ZIQ" << false;
    QTest::addRow("letters for the version") << 512 << 3 << "ABC_04.ZIP" << false;
    QTest::addRow("a letter in the version") << 512 << 3 << "5A2_04.ZIP" << false;
    QTest::addRow("a letter in the patch") << 512 << 3 << "600_0A.ZIP" << false;
    // From here on the installed version is 0_00, so any name whose digits were read would be
    // newer; these rows fail on their shape alone.
    QTest::addRow("signed version") << 0 << 0 << "+12_04.ZIP" << false;
    QTest::addRow("blank in the version") << 0 << 0 << " 12_04.ZIP" << false;
    // Digits other than ASCII 0 to 9 are refused.
    QTest::addRow("non-Latin digits") << 0 << 0 << QString::fromUtf8("\u0665\u0661\u0662_04.ZIP") << false;
    // A path separator in the fourth place is refused, even though an X there is accepted.
    QTest::addRow("separator as fourth character") << 0 << 0 << "512/04.ZIP" << false;
    QTest::addRow("backslash as fourth character") << 0 << 0 << "512\\04.ZIP" << false;
    // 000_01 against 0_00 is newer by the patch alone.
    QTest::addRow("version 0 installed") << 0 << 0 << "000_01.ZIP" << true;
}

void TestDosDownloadForm::newerArchive()
{
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(QString, name);
    QFETCH(bool, newer);
    // The check reads these globals and not the settings file: the 0_00 rows would give other
    // results against the 512_03 written in init.
    ProgramVersionMajor = major;
    ProgramVersionMinor = minor;
    QCOMPARE(TUpdateRun::IsNewerUpdateArchive(name), newer);
}

// The same cancel case is run twice: once with Cancel during the second archive's copy, and once
// after it has arrived.
void TestDosDownloadForm::cancelDuringSecondArchive_data()
{
    QTest::addColumn<bool>("inTransfer");
    QTest::addRow("while it is transferred") << true;
    QTest::addRow("once it is in place") << false;
}

// Cancel in the transfer of the second archive stops that transfer: the
// second is neither put in place nor recorded, and no part of it is left.
// Cancel once it is in place lets it be recorded. The third is never
// fetched, and the host gets no error file either way.
void TestDosDownloadForm::cancelDuringSecondArchive()
{
    QFETCH(bool, inTransfer);
    // The local source layout is source/<App>/<Dir>/, which holds the archives; Local= points at
    // source/.
    const QString folder = fx_.root() + "source/keltados/site/";
    QDir().mkpath(folder);
    // The first archive is a few bytes, so it is fully in place and recorded long before either
    // Cancel condition holds.
    WizardFixture::writeFile(folder + "512_04.ZIP", "small");
    // The second and third archives are 48 MiB each, so the copy of the second lasts long enough
    // for the 1 ms timer to cancel it during the transfer.
    for (const char* big : {"512_05.ZIP", "512_06.ZIP"}) {
        QFile f(folder + big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(48 * 1024 * 1024)); // many chunks of the local copy
    }
    // The run puts archives here; after Cancel the case checks what is left in it.
    const QString upgrade = fx_.root() + "upgrade/";
    // With Restart=TRUE the sequence starts when the window is activated, with no click, and
    // Local= makes it copy from the folder built above.
    fx_.setArgs({"App=keltados", "Ftp=h", "Dir=site", "Restart=TRUE", "Local=" + fx_.root() + "source/"});

    form_ = std::make_unique<TFormMain>();
    QVERIFY(!form_->StartupFailed());
    // Set once Cancel has been triggered, so later timer ticks do nothing and Cancel is triggered
    // once only.
    bool cancelled = false;
    QTimer watch;
    // With form_ as the context object, the slot is disconnected when the form is destroyed.
    connect(&watch, &QTimer::timeout, form_.get(), [&] {
        if (cancelled)
            return;
        // During the transfer, Cancel waits for the log line that starts 512_05's download.
        // Otherwise it waits until 512_05 exists in the upgrade folder.
        const bool now = inTransfer ? fx_.logMessages().contains("Downloading update file: 512_05.ZIP")
                                    : QFile::exists(upgrade + "512_05.ZIP");
        if (!now)
            return;
        cancelled = true;
        form_->ActionCancel->trigger();
    });
    // Polling every millisecond makes Cancel land soon after its condition first holds.
    watch.start(1);
    // Showing and activating the window starts the restart sequence.
    form_->show();
    form_->activateWindow();
    // The wait covers Cancel, the Finish page and two cancellation log lines, so the case goes on
    // only after the run has finished unwinding and not just after the trigger.
    QTRY_VERIFY_WITH_TIMEOUT(cancelled && form_->MainPageName() == "Finish" &&
                                 fx_.logMessages().count("Operation cancelled at user's request") == 2,
                             30000);
    watch.stop();

    const QStringList log = fx_.logMessages();
    // Any ERROR line fails the case, and the message prints the whole log.
    QVERIFY2(log.filter("ERROR").isEmpty(), qPrintable(log.join('\n')));
    // The third archive is never named in the log: it is neither started nor skipped with a
    // message.
    QVERIFY(log.filter("512_06.ZIP").isEmpty());
    // Only a Cancel during the transfer logs that the download of 512_05 was stopped.
    QCOMPARE(log.contains("Download of [512_05.ZIP] stopped at user's request"), inTransfer);
    QCOMPARE(form_->FinishPageName(), QString("UpdateFailed"));
    QCOMPARE(form_->RzLabelStatus->text(), QString("Download Process Cancelled."));
    QVERIFY(form_->Run().Failed());
    // No error file is written for the host, so Cancel is not reported as an error.
    QVERIFY(!QFile::exists(upgrade + "TARNWELD.ERR"));

    // The second archive survives only when Cancel came after it was in place.
    const QStringList inPlace = inTransfer ? QStringList{"512_04.ZIP"} : QStringList{"512_04.ZIP", "512_05.ZIP"};
    // Files are listed sorted by name so the listing compares with the expected list in order.
    QCOMPARE(QDir(upgrade).entryList(QDir::Files, QDir::Name), inPlace);
    // The history records exactly the archives that are in place, no more.
    QCOMPARE(history(), inPlace);
    // An archive recorded after Cancel must be whole: all 48 MiB.
    if (!inTransfer)
        QCOMPARE(QFileInfo(upgrade + "512_05.ZIP").size(), qint64(48 * 1024 * 1024));
    // No part of a stopped transfer is left anywhere.
    QCOMPARE(QDir(fx_.program() + "updates").entryList(QDir::Files | QDir::Hidden),
             QStringList{"This Folder Is Safe To Delete.txt"});
}

QTEST_MAIN(TestDosDownloadForm)
#include "tst_dosdownloadform.moc"
