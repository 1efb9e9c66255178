// Settings load benchmark: LoadSettings on a large TARNWELD.INI (every key
// the program reads, then filler lines), against looking up the same keys one
// file read at a time, as the loader once did. Prints a Markdown table.
//
//   bench_settings [file-MiB=50] [repeats=5]

#include "ProcessStart.h"
#include "Settings.h"
#include "os/IniFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <vector>

namespace {

// Only ProductName and UseHTTP from this list are written into [Identification]; the per-key side
// looks up all of them, present or not.
const char* const identificationKeys[] = {"ProductName",
                                          "OwnershipComment",
                                          "CopyRight",
                                          "ContactName",
                                          "ContactPhone",
                                          "IsAllowedUB92",
                                          "IsAllowed1500",
                                          "ProgramVersion",
                                          "IntermediaryUB92",
                                          "SubmitterIdUB92",
                                          "SubmitterEinUB92",
                                          "SubmitterNameUB92",
                                          "Intermediary1500",
                                          "SubmitterId1500",
                                          "SubmitterEin1500",
                                          "SubmitterName1500",
                                          "AutoUpdateExeCheckPath",
                                          "WaitForDatabaseSeconds",
                                          "UsePassiveFTP",
                                          "UseHTTP",
                                          "DisableVistaOrHigherCheck",
                                          "ProbeHttpServer",
                                          "ProbeFtpServer",
                                          "TransferStallSeconds"};
// Of these keys, only Database is written; the rest are absent from the file.
const char* const databaseKeys[] = {"DatabaseRootKey", "DatabaseSecurity",       "DatabaseServer",
                                    "DatabaseDomain",  "DatabaseForceIPAddress", "DatabasePort",
                                    "Database",        "DatabaseUser",           "DatabasePassword"};

// Sorts a copy and returns the upper middle value; with the default five runs, that is the third
// fastest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The defaults are a 50 MiB file and 5 repeats. Text that is not a number gives 0.
    const qint64 mib = args.size() > 1 ? args[1].toLongLong() : 50;
    const int repeats = args.size() > 2 ? args[2].toInt() : 5;
    QTextStream out(stdout);

    QTemporaryDir dir;
    // ProgramFolder is set to the temporary folder before the settings file is written or loaded.
    ProgramFolder = dir.path() + QLatin1Char('/');
    {
        QFile file(SettingsFileName());
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        // The real keys come first. Each filler block is 120 bytes (10 + 8 + 100 + 2), so 50 MiB
        // takes about 437,000 blocks after them.
        file.write("[Identification]\r\nProductName=KELTA\r\nUseHTTP=1\r\n[Database]\r\nDatabase=ops\r\n");
        const QByteArray filler = "[Filler]\r\nSomeKey=" + QByteArray(100, 'x') + "\r\n";
        while (file.size() < mib * 1024 * 1024)
            file.write(filler);
    }

    std::vector<double> once;
    std::vector<double> perKey;
    // Each repeat times both ways back to back on the same file, so both see the same cache state.
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        LoadSettings();
        once.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e9);

        timer.restart();
        // The per-key side opens the file once for each key: 33 reads per repeat.
        const std::string path = SettingsFileName().toStdString();
        for (const char* key : identificationKeys)
            sys::IniFile::readValue(path, "Identification", key);
        for (const char* key : databaseKeys)
            sys::IniFile::readValue(path, "Database", key);
        perKey.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    // Checks, after all repeats, that LoadSettings really parsed both sections; otherwise the
    // program exits with code 2 and prints no table.
    if (Settings.ProductName != QStringLiteral("KELTA") || Settings.Database != QStringLiteral("ops"))
        return 2;
    out << "| TARNWELD.INI " << mib << " MiB, median of " << repeats << " | Time |\n|---|---|\n";
    out << "| LoadSettings (read and parsed once) | " << QString::number(median(once), 'f', 3) << " s |\n";
    out << "| The same keys, one file read per key | " << QString::number(median(perKey), 'f', 3) << " s |\n";
    return 0;
}
