// marlowen-screenshots OUTPUT-FOLDER: renders the main window's pages and
// Finish sub-pages for both host editions, the Preferences dialog and the
// update history viewer to PNG files, for reviewers. Runs offscreen in a
// throw-away program folder; nothing is contacted.

#include "Dm.h"
#include "FormMain.h"
#include "FormPreferences.h"
#include "FormUpdateHistory.h"
#include "ProcessStart.h"
#include "QentStatusBar.h"
#include "Settings.h"
#include "UpdateResultLog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Always absolute and ending in '/' once main has set it, so save only appends the picture name
// and ".png".
QString outputFolder;

// Does nothing if the file cannot be opened; the number of bytes written is not checked.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

void save(QWidget* widget, const QString& name)
{
    // Runs pending events first, so the layout and painting from the last page switch appear in
    // the grabbed picture.
    QCoreApplication::processEvents();
    const QString path = outputFolder + name + QStringLiteral(".png");
    // Each picture written prints its path on stdout; a failed one goes to stderr and does not
    // change the exit status.
    if (widget->grab().save(path))
        std::printf("%s\n", qPrintable(path));
    else
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
}

// A run whose sequence only takes pictures of the Connect page.
class ScreenshotRun final : public TUpdateRun {
public:
    using TUpdateRun::TUpdateRun;
    // Must be set before either sequence runs; renderEdition assigns it after the form is built
    // and before the Update action is triggered.
    std::function<void()> OnConnect;

    bool RunWindowsUpdateSequence() override
    {
        // Reports the sequence as successful once the Connect picture has been taken.
        OnConnect();
        return true;
    }
    void RunDosDownloadSequence() override { OnConnect(); }
};

// Builds a folder tree per edition under root: prog/ with TARNWELD.INI as the program folder,
// host/ with server/data and install, and config/ holding Kelta32.ini, which points at the host
// folders.
void renderEdition(const QString& root, const QString& edition)
{
    const QString program = root + edition + QStringLiteral("/prog/");
    QDir().mkpath(program);
    // These process-wide values are reset on every call, so one edition's state does not carry
    // into the next.
    ProgramFolder = program;
    QDir::setCurrent(program);
    Settings = ProgramSettings{};
    ProcessDone = true;

    QByteArray ini = "[Identification]\r\nDisableVistaOrHigherCheck=1\r\nProgramVersion=100_01\r\n"
                     "CopyRight=Copyright (c) 2026 Brackwater Systems. All rights reserved.\r\n"
                     "OwnershipComment=This program is the property of Brackwater Systems.\r\n";
    // Only the "kelta32-contact" edition gets the contact lines, so its pictures differ from plain
    // kelta32 by these alone.
    if (edition == QStringLiteral("kelta32-contact"))
        ini += "ContactName=Brackwater Support\r\nContactPhone=555-0100\r\n";
    writeFile(program + QStringLiteral("TARNWELD.INI"), ini);

    const QString host = root + edition + QStringLiteral("/host/");
    for (const char* sub : {"server/data", "install"})
        QDir().mkpath(host + QLatin1String(sub));
    // Points the config home at this edition's own config folder, where Kelta32.ini is written
    // next.
    qputenv("XDG_CONFIG_HOME", (root + edition + QStringLiteral("/config")).toLocal8Bit());
    QDir().mkpath(root + edition + QStringLiteral("/config/Brackwater"));
    writeFile(root + edition + QStringLiteral("/config/Brackwater/Kelta32.ini"),
              QStringLiteral("[General]\r\nServerDirectory=%1server\r\nInstallDirectory=%1install\r\n"
                             "DataDirectory=%1server/data\r\n")
                  .arg(host)
                  .toUtf8());
    writeFile(host + QStringLiteral("install/KELTA32.INI"), "[General]\r\nBypassUserMonitoring=1\r\n");

    // Any edition starting with "keltados" runs as keltados and all others as kelta32; for
    // example, "kelta32-contact" gives App=kelta32.
    const QString app =
        edition.startsWith(QStringLiteral("keltados")) ? QStringLiteral("keltados") : QStringLiteral("kelta32");
    CommandLineParams = {QStringLiteral("App=") + app, QStringLiteral("Ftp=updates.example"),
                         QStringLiteral("Dir=site")};

    // dm is created before the form and deleted after the form's scope closes, so the form is
    // destroyed first.
    dm = new Tdm();
    {
        ScreenshotRun* run = nullptr;
        // The factory records the run it makes in run, so the screenshot hooks can be set on it
        // after construction.
        TFormMain form(nullptr, [&run](RunView& View) {
            auto made = std::make_unique<ScreenshotRun>(View);
            run = made.get();
            return made;
        });
        // On a failed start-up this edition is skipped and dm is freed; main still goes on to the
        // next edition.
        if (form.StartupFailed()) {
            std::fprintf(stderr, "%s: start-up failed\n", qPrintable(edition));
            delete dm;
            dm = nullptr;
            return;
        }
        const QString prefix = edition + QLatin1Char('-');
        // Captures form and prefix by reference; this works because the sequence runs inside this
        // scope, when ActionUpdate is triggered.
        run->OnConnect = [&] {
            ShowStatus(QStringLiteral("Connected"));
            StartBusyIndicator();
            save(&form, prefix + QStringLiteral("2-Connect"));
            StopBusyIndicator();
            // Leaves the window on the Finish page with Success, as a completed run would.
            form.SelectFinishPage(QStringLiteral("Success"));
            form.SelectMainPage(QStringLiteral("Finish"));
        };
        form.show();
        form.activateWindow();
        save(&form, prefix + QStringLiteral("1-Welcome"));
        // A run from a local source of a restarted copy: no probe, no check.
        run->UseLocalSource(root + edition + QStringLiteral("/source/"));
        // Marking the version as checked plus the local source lets the trigger go straight to the
        // sequence and so to OnConnect.
        run->SetVersionChecked(true);
        form.ActionUpdate->trigger();
        for (const char* page : {"Success", "NoUpdate"}) {
            form.SelectFinishPage(QLatin1String(page));
            save(&form, prefix + QStringLiteral("3-Finish-") + QLatin1String(page));
        }
        // The failure pages, as a failed run leaves the footer.
        run->SetFailed(true);
        // The footer shows the sequence title followed by " Process Not Completed.".
        form.RzLabelStatus->setText(run->SequenceTitle() + QStringLiteral(" Process Not Completed."));
        for (const char* page : {"ConnectFailed", "UpdateFailed"}) {
            form.SelectFinishPage(QLatin1String(page));
            save(&form, prefix + QStringLiteral("3-Finish-") + QLatin1String(page));
        }

        // The Preferences dialog and the history viewer are drawn only for the two base editions,
        // not for the contact variant.
        if (edition == QStringLiteral("kelta32") || edition == QStringLiteral("keltados")) {
            TFormPreferences preferences(&form);
            preferences.show();
            save(&preferences, prefix + QStringLiteral("Preferences"));
            preferences.hide();

            // A short history for the viewer.
            const QString updates = program + QStringLiteral("updates/");
            QDir().mkpath(updates);
            const QStringList names = {QStringLiteral("20260105 001 Tax tables.EXE"),
                                       QStringLiteral("20260212 001 Claim forms.EXE"),
                                       QStringLiteral("20260212 002 Security fix.EXE")};
            // The result code alternates 0, 6, 0 across the three records, so the viewer shows
            // both outcomes.
            int code = 0;
            for (const QString& name : names) {
                // One notes file is rewritten for each record, so each record points at notes
                // naming its own installer when logged.
                const QString notes = updates + QStringLiteral("notes.rtf");
                writeFile(notes, QByteArray("{\\rtf1\\ansi{\\b ") + name.toUtf8() +
                                     "}\\par This update brings the changes listed here.\\par}");
                UpdateResultRecord record;
                record.InstallerPath = updates + name;
                record.ResultCodeText = QString::number(code);
                record.UpdateResultNames = run->UpdateResultNames();
                record.StartTime = QDateTime::currentDateTime();
                record.FinishTime = record.StartTime.addSecs(42);
                record.ReleaseNotesFile = notes;
                record.LocalMode = true;
                record.SequenceWord = run->SequenceWord();
                record.FolderName = QStringLiteral("site");
                // Messages from the logger are discarded.
                LogUpdateResult(record, [](const QString&) {});
                code = code == 0 ? 6 : 0;
            }
            auto* history = new TFormUpdateHistory(&form);
            FormUpdateHistory = history;
            // Scheduled before exec, because exec blocks; after 300 ms the dialog is grabbed and
            // accept ends the modal loop.
            QTimer::singleShot(300, history, [history, prefix] {
                save(history, prefix + QStringLiteral("History"));
                history->accept();
            });
            history->exec();
        }
        form.hide();
    }
    delete dm;
    dm = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Marlowen"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Marlowen"));
    // Exit status 2 means a missing argument and 1 means no temporary folder could be made.
    if (argc < 2) {
        std::fprintf(stderr, "usage: marlowen-screenshots OUTPUT-FOLDER\n");
        return 2;
    }
    // Made absolute so the later QDir::setCurrent calls do not change where the pictures go.
    outputFolder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath() + QLatin1Char('/');
    QDir().mkpath(outputFolder);

    // The whole tree is removed when root is destroyed at the end of main.
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    for (const char* edition : {"kelta32", "kelta32-contact", "keltados"})
        renderEdition(root.path() + QLatin1Char('/'), QLatin1String(edition));
    // Leaves the last edition's program folder, which is still the current directory, before root
    // removes it.
    QDir::setCurrent(QDir::tempPath());
    return 0;
}
