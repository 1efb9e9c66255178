#pragma once
// What the scanner tests share: a fresh program folder per test (the current
// directory too) with its own data module, the activity log read back as
// whole messages, and a progress display that records what it was told.

#include "ActivityLog.h"
#include "Dm.h"
#include "ProcessStart.h"
#include "QentFolderScanner.h"
#include "Settings.h"
#include "TransferDisplay.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace transfertest {

class ProgramFolderScope final {
public:
    ProgramFolderScope()
    {
        FSavedFolder = ProgramFolder;
        FSavedCurrent = QDir::currentPath();
        ProgramFolder = FDir.path() + QLatin1Char('/');
        QDir::setCurrent(FDir.path());
        dm = new Tdm();
    }
    ~ProgramFolderScope()
    {
        delete dm;
        dm = nullptr;
        QDir::setCurrent(FSavedCurrent);
        ProgramFolder = FSavedFolder;
    }
    ProgramFolderScope(const ProgramFolderScope&) = delete;
    ProgramFolderScope& operator=(const ProgramFolderScope&) = delete;

    QString Path(const QString& Name) const { return ProgramFolder + Name; }

private:
    QTemporaryDir FDir;
    QString FSavedFolder;
    QString FSavedCurrent;
};

// The log's messages without time stamps, continuation pieces joined again
// and runs of blanks reduced to one.
inline QString LogText()
{
    QFile f(ActivityLogFileName());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromLocal8Bit(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    static const QRegularExpression stamp(QStringLiteral("^\\S+ \\S+ [AP]M: "));
    QString out;
    for (QString line : lines) {
        line.remove(stamp);
        if (line.startsWith(QStringLiteral("  ")))
            out += QLatin1Char(' ') + line.trimmed();
        else
            out += (out.isEmpty() ? QString() : QStringLiteral("\n")) + line;
    }
    static const QRegularExpression blanks(QStringLiteral(" +"));
    return out.replace(blanks, QStringLiteral(" "));
}

inline bool LogHas(const QString& Message)
{
    static const QRegularExpression blanks(QStringLiteral(" +"));
    QString m = Message;
    return LogText().contains(m.replace(blanks, QStringLiteral(" ")));
}

inline int LogCount(const QString& Message)
{
    return static_cast<int>(LogText().count(Message));
}

inline QByteArray ReadAll(const QString& Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The names in FILES, in table order.
inline QStringList FileNames()
{
    QStringList names;
    tQentTable* t = dm->TableFiles;
    for (t->First(); !t->Eof(); t->Next())
        names << t->FieldByName(QStringLiteral("FILE_NAME"))->AsString();
    return names;
}

inline QStringList PathNames()
{
    QStringList names;
    tQentTable* t = dm->TablePath;
    for (t->First(); !t->Eof(); t->Next())
        names << t->FieldByName(QStringLiteral("PATH_NAME"))->AsString();
    return names;
}

// Moves FILES to the row of Name; false when there is none.
inline bool LocateFile(const QString& Name)
{
    return dm->TableFiles->Locate(QStringLiteral("FILE_NAME"), Name, 0);
}

class RecordingDisplay final : public TransferDisplay {
public:
    int BusyStarts = 0;
    int BusyStops = 0;
    qint64 Advanced = 0;
    QList<qint64> Counts;
    bool BytesShown = false;
    std::function<void(qint64)> AfterAdvance;

    void StartBusy() override { ++BusyStarts; }
    void StopBusy() override { ++BusyStops; }
    void ShowBytesPane() override { BytesShown = true; }
    void AdvanceProgress(qint64 Bytes) override
    {
        Advanced += Bytes;
        if (AfterAdvance)
            AfterAdvance(Advanced);
    }
    void ShowBytesCount(qint64 Count) override { Counts << Count; }
};

// A scanner wired to the data module's catalogue, as the main form has it.
inline std::unique_ptr<tQentFolderScanner> MakeScanner(tFolderType Type)
{
    auto s = std::make_unique<tQentFolderScanner>();
    s->BufferSize = 1024;
    s->ScanSubFolders = false;
    s->DataSetFiles = dm->TableFiles;
    s->DataSetPath = dm->TablePath;
    s->SetFolderType(Type);
    FolderScannerOptions options;
    options.StallSeconds = Settings.TransferStallSeconds;
    options.KnownHostsFile = ProgramFolder + QStringLiteral("known_hosts");
    options.ExtraAuthoritiesFile = ProgramFolder + QStringLiteral("https-ca.pem");
    s->SetOptions(options);
    return s;
}

} // namespace transfertest
