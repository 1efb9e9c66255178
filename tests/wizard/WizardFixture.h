#pragma once
// A fresh program folder per test: TARNWELD.INI with probe targets on a
// closed loopback port, the host's key and folders under a private
// configuration folder, the command line, and a dialog responder that answers
// every dialog and keeps what was asked.

#include "ActivityLog.h"
#include "DialogService.h"
#include "FormMain.h"
#include "FreePort.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "os/Timing.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

// A run whose sequences are what a test gives; a test sequence keeps the
// window alive the way the real ones do, through ProcessMessages. Without a
// script the real sequence runs.
class ScriptedRun final : public TUpdateRun {
public:
    using TUpdateRun::TUpdateRun;

    TFormMain* Form = nullptr;
    std::function<void(TFormMain&)> Sequence;
    std::function<bool(TFormMain&)> VersionCheck;
    int SequenceRuns = 0;

    bool RunWindowsUpdateSequence() override
    {
        if (!Sequence)
            return TUpdateRun::RunWindowsUpdateSequence();
        ++SequenceRuns;
        Sequence(*Form);
        return !Failed();
    }
    void RunDosDownloadSequence() override
    {
        if (!Sequence)
            return TUpdateRun::RunDosDownloadSequence();
        ++SequenceRuns;
        Sequence(*Form);
    }
    bool CheckForNewerVersion() override
    {
        if (!VersionCheck)
            return TUpdateRun::CheckForNewerVersion();
        SetVersionChecked(true);
        return VersionCheck(*Form);
    }
};

// The real window over a ScriptedRun, which Run points at.
inline std::unique_ptr<TFormMain> makeScriptedForm(ScriptedRun*& Run)
{
    ScriptedRun* made = nullptr;
    auto form = std::make_unique<TFormMain>(nullptr, [&made](RunView& View) {
        auto run = std::make_unique<ScriptedRun>(View);
        made = run.get();
        return run;
    });
    made->Form = form.get();
    Run = made;
    return form;
}

class WizardFixture {
public:
    // Makes root/prog/ the program folder and the current directory.
    bool setUp()
    {
        root_ = std::make_unique<QTemporaryDir>();
        if (!root_->isValid())
            return false;
        program_ = root_->filePath(QStringLiteral("prog")) + QLatin1Char('/');
        QDir().mkpath(program_);
        // As the program names its folder: native separators.
        ProgramFolder = QDir::toNativeSeparators(program_);
        QDir::setCurrent(program_);
        qputenv("XDG_CONFIG_HOME", root_->filePath(QStringLiteral("config")).toLocal8Bit());
        removeHostKey();
        Settings = ProgramSettings{};
        ProcessDone = true;
        CommandLineParams.clear();
        sys::waits().probePauseMs = 300;
        sys::waits().exclusiveRetryMs = 10;
        sys::waits().guardRetryMs = 10;
        DialogService::ClearRequests();
        // Yes to everything but the print dialog: nothing goes to a printer.
        DialogService::SetResponder([](const DialogService::Request& r) {
            DialogService::Answer a;
            a.accepted = r.kind != DialogService::Kind::Print;
            return a;
        });
        closedPort_ = closedLoopbackPort();
        ini_ = QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\n"
                              "ProbeHttpServer=127.0.0.1:%1\r\nProbeFtpServer=127.0.0.1:%1\r\n")
                   .arg(closedPort_);
        writeIni();
        return true;
    }

    void tearDown()
    {
        removeHostKey();
        DialogService::SetResponder({});
        QDir::setCurrent(QDir::tempPath());
        root_.reset();
    }

    // No host unless a test makes one: on Windows the key outlives the test
    // in the registry, so each test starts and ends without it.
    static void removeHostKey()
    {
#ifdef Q_OS_WIN
        QSettings key(QLatin1String(HostRegistryKey), QSettings::NativeFormat);
        key.remove(QString());
        key.sync();
#endif
    }
#ifdef Q_OS_WIN
    static constexpr const char* HostRegistryKey = "HKEY_CURRENT_USER\\Software\\Brackwater\\Kelta32\\General";
#endif

    QString root() const { return root_->path() + QLatin1Char('/'); }
    QString program() const { return program_; }

    void addIni(const QString& lines)
    {
        ini_ += lines;
        writeIni();
    }
    void setProbeTarget(quint16 port)
    {
        ini_.replace(QStringLiteral("127.0.0.1:%1").arg(closedPort_), QStringLiteral("127.0.0.1:%1").arg(port));
        writeIni();
    }
    void writeIni() const { writeFile(program_ + QStringLiteral("TARNWELD.INI"), ini_.toUtf8()); }

    // The host's key and its three folders, for the Windows edition.
    void makeHost(bool bypass = true)
    {
        const QString host = root() + QStringLiteral("host/");
        for (const char* sub : {"server", "install", "server/data"})
            QDir().mkpath(host + QLatin1String(sub));
#ifdef Q_OS_WIN
        // Windows keeps the host's key in the registry, as the host writes it.
        QSettings key(QLatin1String(HostRegistryKey), QSettings::NativeFormat);
        key.setValue(QStringLiteral("ServerDirectory"), QDir::toNativeSeparators(host + QStringLiteral("server")));
        key.setValue(QStringLiteral("InstallDirectory"), QDir::toNativeSeparators(host + QStringLiteral("install")));
        key.setValue(QStringLiteral("DataDirectory"), QDir::toNativeSeparators(host + QStringLiteral("server/data")));
        key.sync();
#else
        const QString key = root() + QStringLiteral("config/Brackwater/Kelta32.ini");
        QDir().mkpath(QFileInfo(key).path());
        writeFile(key, QStringLiteral("[General]\r\nServerDirectory=%1server\r\nInstallDirectory=%1install\r\n"
                                      "DataDirectory=%1server/data\r\n")
                           .arg(host)
                           .toUtf8());
#endif
        writeFile(host + QStringLiteral("install/KELTA32.INI"),
                  QStringLiteral("[General]\r\nBypassUserMonitoring=%1\r\n").arg(bypass ? 1 : 0).toUtf8());
    }
    QString serverFolder() const { return root() + QStringLiteral("host/server/"); }

    void setArgs(const QStringList& args) { CommandLineParams = args; }

    QByteArray log() const { return readFile(program_ + QStringLiteral("TARNWELD.LOG")); }
    // The log's messages without time stamps, continuation lines joined.
    QStringList logMessages() const
    {
        QStringList messages;
        for (const QByteArray& raw : log().split('\n')) {
            QString line = QString::fromUtf8(raw);
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(QStringLiteral("M: "));
            QString text = colon < 0 ? line : line.mid(colon + 3);
            if (text.startsWith(QStringLiteral("  ")) && !messages.isEmpty())
                messages.last() += QLatin1Char(' ') + text.mid(2);
            else
                messages << text;
        }
        return messages;
    }

    static void writeFile(const QString& path, const QByteArray& data)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(data);
    }
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static quint16 closedLoopbackPort() { return static_cast<quint16>(fixtures::FreePort()); }

    QStringList messagesShown() const
    {
        QStringList texts;
        for (const auto& r : DialogService::Requests())
            if (r.kind == DialogService::Kind::Message)
                texts << r.text;
        return texts;
    }

private:
    std::unique_ptr<QTemporaryDir> root_;
    QString program_;
    QString ini_;
    quint16 closedPort_ = 0;
};
