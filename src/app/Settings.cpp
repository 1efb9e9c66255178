/*
 * Holds the program's settings in the global Settings object, which LoadSettings fills from
 * TARNWELD.INI and SECRETS.INI. Each step walks SettingsTable, whose rows bind a section and key
 * to a member pointer (text, integer or flag) of ProgramSettings, so construction, loading, saving
 * and lending all follow one table. SettingsLoanOf describes which keys an installer may write and
 * which are secret, and TakeBackSettings reclaims the file after an installer.
 * LocateHostDirectories and ReadHostSettings then read the host's folders and its KELTA32.INI into
 * Settings.
 */
#include "Settings.h"
#include "SettingsTable.h"

#include "ActivityLog.h"
#include "ProcessStart.h"
#include "Utilities.h"
#include "os/FileAccess.h"
#include "os/HostRegistry.h"
#include "os/IniFile.h"
#include "os/SourceFiles.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <string>

namespace {

QString textOf(std::string_view Text)
{
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

std::string nativeOf(std::string_view Text)
{
    // The table's texts are copied unchanged as native strings, while textOf reads them as UTF-8.
    return std::string(Text);
}

QString submitterName(const QString& value)
{
    // The first 33 characters, then blanks trimmed at both ends.
    const QList<uint> chars = value.toUcs4();
    // Counted in code points, so no surrogate pair is cut. A 40-character name keeps its first 33
    // characters, and trimming may then leave fewer.
    QString cut =
        chars.size() <= 33 ? value : QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), 33);
    return cut.trimmed();
}

bool folderExists(const QString& path)
{
    return QFileInfo(path).isDir();
}

QString withSeparator(const QString& path)
{
    return AddTrailingBackslash(path);
}

} // namespace

ProgramSettings::ProgramSettings()
{
    // The first member pointer set in a row decides its kind. Integer defaults come from
    // SettingDefaultInteger by key, not from the default text, and a flag defaults to true for any
    // default text other than "0".
    for (const SettingKey& row : SettingsTable) {
        const SettingField& f = row.Field;
        if (f.Text)
            this->*f.Text = textOf(row.Default);
        else if (f.Integer)
            this->*f.Integer = SettingDefaultInteger(row.Key);
        else if (f.Flag)
            this->*f.Flag = row.Default != "0";
    }
}

// Built with the table defaults at static initialization; LoadSettings overwrites it in place.
ProgramSettings Settings;

QString SecretsFileName()
{
    return ProgramFolder + QStringLiteral("SECRETS.INI");
}

const QStringList& SecretSettingKeys()
{
    // In the order of their names, which is the order their warnings take.
    static const QStringList keys = [] {
        QStringList secrets;
        for (const SettingKey& row : SettingsTable) {
            if (row.Secret)
                secrets << textOf(row.Key);
        }
        // QString's operator< compares UTF-16 code units, so upper-case names sort before
        // lower-case ones.
        std::sort(secrets.begin(), secrets.end());
        return secrets;
    }();
    return keys;
}

sys::SettingsLoan SettingsLoanOf(const QString& FileName)
{
    sys::SettingsLoan loan;
    loan.path = toNative(FileName);
    for (const SettingKey& row : SettingsTable) {
        if (row.Writer == SettingWriter::Installer) {
            // With several installer rows, the section of the last one is the one kept.
            loan.resultSection = nativeOf(row.Section);
            loan.resultKeys.push_back(nativeOf(row.Key));
        }
    }
    // All secret keys are lent under the section of the first sorted secret key, and constFirst
    // needs at least one secret row in the table.
    loan.secretSection = nativeOf(FindSettingKey(toNative(SecretSettingKeys().constFirst()))->Section);
    for (const QString& key : SecretSettingKeys())
        loan.secretKeys.push_back(toNative(key));
    return loan;
}

bool TakeBackSettings()
{
    std::vector<std::string> ignored;
    // ignored receives the keys dropped in a take-back; only the Unrecorded case reports them.
    switch (sys::takeBackSettings(SettingsLoanOf(SettingsFileName()), &ignored)) {
    // Every outcome except Failed returns true; Nothing means there was no loan to take back.
    case sys::TakeBack::Nothing: return true;
    case sys::TakeBack::Restored:
        LogActivity(QStringLiteral("Settings file [") + SettingsFileName() +
                    QStringLiteral("] taken back from an installer of an interrupted run"));
        return true;
    case sys::TakeBack::Unrecorded: {
        // What that user wrote may not relax a start check or choose what
        // runs as root: only the installer's result is kept.
        QStringList names;
        for (const std::string& name : ignored)
            names << fromNative(name);
        LogActivity(QStringLiteral("Warning: Settings file [") + SettingsFileName() +
                    QStringLiteral("] belonged to another user than root with no record of a loan; it was taken "
                                   "back with [Update Status] alone; ignored: ") +
                    (names.isEmpty() ? QStringLiteral("nothing") : names.join(QStringLiteral(", "))) +
                    QStringLiteral(" (the file as found is kept as [") +
                    fromNative(sys::settingsSetAside(toNative(SettingsFileName()))) +
                    QStringLiteral("]; see docs/administrators.md)"));
        return true;
    }
    // Failed leaves the switch, so the error line below is logged and false is returned.
    case sys::TakeBack::Failed: break;
    }
    LogActivity(QStringLiteral("ERROR: Unable to take back the settings file [") + SettingsFileName() +
                QLatin1Char(']'));
    return false;
}

QStringList InstallationAccessFaults(const QString& ProgramFile)
{
    auto inFolder = [](const char* name) { return toNative(ProgramFolder + QLatin1String(name)); };
    std::vector<std::string> files{toNative(ProgramFile), inFolder("TARNWELD.INI"), inFolder("SECRETS.INI")};
    // Besides the program and both settings files, each listed file in the program folder is
    // checked.
    for (const char* trust : {"update.pub", "https-ca.pem", "known_hosts", "qyvclcert.pem", "DEFAULTS.INI"})
        files.push_back(inFolder(trust));
    QString folder = ProgramFolder;
    // Trailing '/' characters are dropped but at least one character is kept, so a root of "/"
    // stays "/".
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    QStringList lines;
    for (const sys::AccessFault& fault : sys::findAccessFaults(files, {toNative(folder), inFolder("updates")}))
        lines << QLatin1Char('[') + fromNative(fault.path) + QStringLiteral("] ") + fromNative(fault.reason);
    return lines;
}

QString SettingsFileName()
{
    return ProgramFolder + QStringLiteral("TARNWELD.INI");
}

QString IniReadString(const QString& FileName, const QString& Section, const QString& Key, const QString& Default)
{
    const auto value = sys::IniFile::readValue(toNative(FileName), toNative(Section), toNative(Key));
    return value ? fromNative(*value) : Default;
}

int IniReadInteger(const QString& FileName, const QString& Section, const QString& Key, int Default)
{
    const auto value = sys::IniFile::readValue(toNative(FileName), toNative(Section), toNative(Key));
    if (!value)
        return Default;
    // A value that is present but does not parse also yields Default, through value_or.
    return sys::IniFile::parseInteger(*value).value_or(Default);
}

bool IniReadBool(const QString& FileName, const QString& Section, const QString& Key, bool Default)
{
    // Any nonzero integer counts as true, and text that does not parse falls back to Default.
    return IniReadInteger(FileName, Section, Key, Default ? 1 : 0) != 0;
}

void LoadSettings()
{
    // Read and parsed once for all the keys of the table.
    const sys::IniDocument ini = sys::IniDocument::read(toNative(SettingsFileName()));
    // The administrator's secrets, and the database values beside them.
    const sys::IniDocument secrets = sys::IniDocument::read(toNative(SecretsFileName()));
    ProgramSettings& s = Settings;
    // A fresh ProgramSettings supplies the table defaults for keys missing from both files, while
    // s is the global itself.
    const ProgramSettings d;
    for (const SettingKey& row : SettingsTable) {
        const std::string section = nativeOf(row.Section);
        const std::string key = nativeOf(row.Key);
        const SettingField& f = row.Field;
        std::optional<std::string> value;
        // For rows marked FromSecrets, SECRETS.INI wins even with an empty value, and TARNWELD.INI
        // is read only when the key is absent there; other rows read TARNWELD.INI alone.
        if (row.Sources & FromSecrets)
            value = secrets.value(section, key);
        if (!value)
            value = ini.value(section, key);
        if (f.Text) {
            const QString text = value ? fromNative(*value) : d.*f.Text;
            s.*f.Text = row.Type == SettingType::SubmitterName ? submitterName(text) : text;
        } else if (f.Integer || f.Flag) {
            // A flag holding "yes" fails parseInteger and keeps its default, while "2" sets it
            // true.
            const int def = f.Integer ? d.*f.Integer : (d.*f.Flag ? 1 : 0);
            const int number = value ? sys::IniFile::parseInteger(*value).value_or(def) : def;
            if (f.Integer)
                s.*f.Integer = number;
            else
                s.*f.Flag = number != 0;
        }
    }

    // A secret left in TARNWELD.INI still works, but that file is handed to
    // the installer and often readable by all: it is named, and the file is
    // made unreadable for group and others.
    bool secretFound = false;
    for (const QString& key : SecretSettingKeys()) {
        // Only keys with non-empty text in TARNWELD.INI count; each gets its own warning, in
        // sorted order.
        const auto value = ini.value(nativeOf(FindSettingKey(toNative(key))->Section), toNative(key));
        if (!value || value->empty())
            continue;
        secretFound = true;
        LogActivity(QStringLiteral("Warning: TARNWELD.INI holds the secret setting [Database] ") + key +
                    QStringLiteral("; move it to SECRETS.INI beside the program (readable by its owner only)"));
    }
    if (secretFound && !sys::removeReadAccessOfOthers(toNative(SettingsFileName())))
        LogActivity(QStringLiteral("Warning: Unable to remove read access of group and others from [") +
                    SettingsFileName() + QLatin1Char(']'));
    // SECRETS.INI is its owner's alone: access of others is taken away, as
    // from a TARNWELD.INI holding a secret.
    bool opened = false;
    // The else branch runs when the file is missing or the removal succeeded. opened is set only
    // by the call, so for a missing file it stays false and nothing is logged.
    if (QFileInfo(SecretsFileName()).isFile() && !sys::removeReadAccessOfOthers(toNative(SecretsFileName()), &opened))
        LogActivity(QStringLiteral("Warning: Unable to remove read access of group and others from [") +
                    SecretsFileName() + QLatin1Char(']'));
    else if (opened)
        LogActivity(QStringLiteral("Warning: SECRETS.INI [") + SecretsFileName() +
                    QStringLiteral("] was readable by group or others; that access was removed (the file must be "
                                   "its owner's alone, mode 0600)"));
}

QString ReadSetting(const QString& Section, const QString& Key)
{
    return IniReadString(SettingsFileName(), Section, Key, QString());
}

bool WriteSetting(const QString& Section, const QString& Key, const QString& Value)
{
    // Writes straight into TARNWELD.INI and returns the writer's success, which
    // SaveConnectionPreferences does not check.
    return sys::IniFile::writeValue(toNative(SettingsFileName()), toNative(Section), toNative(Key), toNative(Value));
}

void SaveConnectionPreferences()
{
    // The keys Preferences changes, in the table's order.
    for (const SettingKey& row : SettingsTable) {
        if (row.Writer != SettingWriter::Preferences)
            continue;
        const SettingField& f = row.Field;
        QString value;
        // Flags become "1" or "0" and integers decimal text, the forms parseInteger reads back.
        if (f.Flag)
            value = Settings.*f.Flag ? QStringLiteral("1") : QStringLiteral("0");
        else if (f.Integer)
            value = QString::number(Settings.*f.Integer);
        else if (f.Text)
            value = Settings.*f.Text;
        WriteSetting(textOf(row.Section), textOf(row.Key), value);
    }
}

bool LocateHostDirectories()
{
    try {
        // True when the key is read as the desktop user, the same condition WinExecAndWait uses
        // for an unelevated start.
        const bool desktopUser = IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck;
        const auto key = sys::readHostGeneralKey(desktopUser, {"ServerDirectory", "InstallDirectory", "DataDirectory"});
        if (!key.opened)
            return false;
        auto value = [&key](const char* name) {
            const auto it = key.values.find(name);
            // A missing value becomes empty, and a present one gains a trailing separator.
            return it == key.values.end() ? QString() : withSeparator(fromNative(it->second));
        };
        Settings.ServerDirectory = value("ServerDirectory");
        Settings.InstallDirectory = value("InstallDirectory");
        Settings.DataDirectory = value("DataDirectory");
        if (Settings.InstallDirectory.isEmpty() || Settings.DataDirectory.isEmpty())
            return false;
        if (Settings.ServerDirectory.isEmpty()) {
            // The parent of the data folder: drop its final separator, then
            // characters up to the separator before it.
            QString parent = Settings.DataDirectory.chopped(1);
            const QChar sep = QDir::separator();
            while (!parent.isEmpty() && !parent.endsWith(sep))
                parent.chop(1);
            Settings.ServerDirectory = parent;
        }
        // True only when all three paths exist as folders.
        return folderExists(Settings.ServerDirectory) && folderExists(Settings.InstallDirectory) &&
               folderExists(Settings.DataDirectory);
    } catch (...) {
        return false;
    }
}

void ReadHostSettings()
{
    // The host's folder is its users': elevated, its file is read with the
    // desktop user's rights, no link followed, settings-sized.
    const bool asDesktopUser = IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck;
    std::string content;
    std::string error;
    // Reset first, so a missing, unreadable or oversized KELTA32.INI leaves bypass off; only a
    // nonzero integer under [General] turns it on.
    Settings.BypassUserMonitoring = false;
    if (sys::readSourceText(toNative(Settings.InstallDirectory + QStringLiteral("KELTA32.INI")), asDesktopUser,
                            sys::MaxHostSettingsBytes, content, error)) {
        const auto value = sys::IniDocument(content).value("General", "BypassUserMonitoring");
        Settings.BypassUserMonitoring = value && sys::IniFile::parseInteger(*value).value_or(0) != 0;
    }
}
