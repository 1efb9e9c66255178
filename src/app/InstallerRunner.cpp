/*
 * Starts an installer through sys::runAndWait and waits for it while Qt events keep being
 * processed, and keeps the record of that installer in INSTALLER.RUN. WinExecAndWait fills a
 * LaunchRequest with the settings loan, a signature check when signing is required, and a callback
 * that writes the record once the process exists. ReadInstallerRecord and RemoveInstallerRecord
 * read back and delete that same record. SettingsStillLent asks whether the loan made for the
 * launch is still open.
 */
#include "InstallerRunner.h"

#include "ActivityLog.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "UpdateSignature.h"
#include "Utilities.h"
#include "os/CommandLine.h"
#include "os/FileSync.h"
#include "os/IniFile.h"
#include "os/ProcessLauncher.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

int WinExecAndWait(const QString& FileName, const QStringList& Arguments, quint16 ShowState)
{
    sys::LaunchRequest request;
    request.program = toNative(FileName);
    for (const QString& argument : Arguments)
        request.arguments.push_back(toNative(argument));
    request.showState = ShowState;
    // This is the same condition LocateHostDirectories and ReadHostSettings use to act with the
    // desktop user's rights.
    request.unelevated = IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck;
    // The loan names TARNWELD.INI, the keys the installer may write and the secret keys, as
    // SettingsLoanOf builds them.
    request.sharedSettings = SettingsLoanOf(SettingsFileName());
    request.workingFolder = toNative(ProgramFolder);
    request.downloadFolder = toNative(ProgramFolder + QStringLiteral("updates"));
    if (UpdateSigningRequired(ProgramFolder)) {
        // The file that starts is the file whose signature was checked.
        request.verify = [&FileName](int descriptor) {
            QString reason;
            if (VerifyUpdateSignatureOfDescriptor(descriptor, QFileInfo(FileName).fileName(),
                                                  UpdateSignatureFileName(FileName), UpdatePublicKeyPath(ProgramFolder),
                                                  &reason))
                return true;
            LogActivity(QStringLiteral("ERROR: The update file [") + QFileInfo(FileName).fileName() +
                        QStringLiteral("] is not used: its signature check failed: ") + reason);
            return false;
        };
    }

    request.recordStart = [&FileName](const sys::StartedProcess& process) {
        // Written as one INI section so that ReadInstallerRecord reads back Name, Pid and
        // StartTime with the same section and keys; a pid of 4242 gives the line Pid=4242.
        const std::string record = "[Installer]\r\nName=" + toNative(QFileInfo(FileName).fileName()) +
                                   "\r\nPid=" + std::to_string(process.pid) +
                                   "\r\nStartTime=" + std::to_string(process.startTime) + "\r\n";
        // A zero start time yields false without writing anything, because && stops before
        // replaceFileContent is called.
        return process.startTime != 0 && sys::replaceFileContent(toNative(InstallerRecordFileName()), record);
    };

    sys::LaunchFailure failure;
    const auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
    if (sys::runAndWait(request, pump, failure))
        return 0;
    // When the launcher gave a message, it comes first; the next two lines name the failing call
    // with its error number and the command line as joinCommandLine renders it.
    if (!failure.message.empty())
        LogActivity(fromNative(failure.message));
    LogActivity(QStringLiteral("WinExecAndWait: Call to ") + fromNative(failure.call) +
                QStringLiteral(" failed (Error = ") + QString::number(failure.error) + QLatin1Char(')'));
    LogActivity(QString(18, QLatin1Char(' ')) + QStringLiteral("FileName = '") +
                fromNative(sys::joinCommandLine(request.program, request.arguments)) + QLatin1Char('\''));
    return -1;
}

bool SettingsStillLent()
{
    return sys::settingsLoanOpen(toNative(SettingsFileName()));
}

QString InstallerRecordFileName()
{
    return ProgramFolder + QStringLiteral("INSTALLER.RUN");
}

std::optional<StartedInstaller> ReadInstallerRecord()
{
    const std::string path = toNative(InstallerRecordFileName());
    const auto name = sys::IniFile::readValue(path, "Installer", "Name");
    const auto pid = sys::IniFile::readValue(path, "Installer", "Pid");
    const auto start = sys::IniFile::readValue(path, "Installer", "StartTime");
    if (!name || !pid || !start)
        return std::nullopt;
    StartedInstaller installer;
    installer.Name = fromNative(*name);
    bool ok = false;
    // toLong and toULongLong fail on empty or non-numeric text. Any such field, or an empty name,
    // makes the record count as absent.
    installer.Process.pid = QString::fromStdString(*pid).toLong(&ok);
    bool okStart = false;
    installer.Process.startTime = QString::fromStdString(*start).toULongLong(&okStart);
    if (!ok || !okStart || installer.Name.isEmpty())
        return std::nullopt;
    return installer;
}

void RemoveInstallerRecord()
{
    // A missing file makes remove return false, and that result is not used.
    QFile::remove(InstallerRecordFileName());
}
