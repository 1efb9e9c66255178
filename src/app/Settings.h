#pragma once
// The program's settings: TARNWELD.INI beside the program, the host's key
// (host folders) and the host's KELTA32.INI. Read once at start-up; other
// parts of the program read these values, not the files.

#include <QString>
#include <QStringList>

#include "os/SettingsHandOver.h"

// The keys of TARNWELD.INI and the files beside it, with their defaults
// from the table of settings (SettingsTable.h), then the host's values.
struct ProgramSettings {
    ProgramSettings(); // every key at its default

    // [Identification]
    QString ProductName;
    QString OwnershipComment;
    QString CopyRight;
    QString ContactName;
    QString ContactPhone;
    bool IsAllowedUB92{};
    bool IsAllowed1500{};
    QString ProgramVersion;
    QString IntermediaryUB92;
    QString SubmitterIdUB92;
    QString SubmitterEinUB92;
    QString SubmitterNameUB92;
    QString Intermediary1500;
    QString SubmitterId1500;
    QString SubmitterEin1500;
    QString SubmitterName1500;
    QString AutoUpdateExeCheckPath;
    int WaitForDatabaseSeconds{};
    bool UsePassiveFTP{};
    bool UseHTTP{};
    bool DisableVistaOrHigherCheck{};
    QString ProbeHttpServer;
    QString ProbeFtpServer;
    int TransferStallSeconds{};

    // [Database]
    QString DatabaseRootKey;
    QString DatabaseSecurity;
    QString DatabaseServer;
    QString DatabaseDomain;
    QString DatabaseForceIPAddress;
    QString DatabasePort;
    QString Database;
    QString DatabaseUser;
    QString DatabasePassword;

    // The host's folders (each with a trailing separator) and KELTA32.INI.
    QString ServerDirectory;
    QString InstallDirectory;
    QString DataDirectory;
    bool BypassUserMonitoring = false;
};

extern ProgramSettings Settings;

// Full path of TARNWELD.INI.
QString SettingsFileName();
// Full path of SECRETS.INI: the administrator's database secrets, owner-only,
// never written by the program; its values win over TARNWELD.INI's.
QString SecretsFileName();
// The [Database] keys that hold secrets (never handed to the desktop user).
const QStringList& SecretSettingKeys();
// What an installer may change in the settings file it is lent: [Update
// Status] UpdateResult and UpdateError; its secrets are emptied.
sys::SettingsLoan SettingsLoanOf(const QString& FileName);
// At start-up: ends a loan of TARNWELD.INI that a killed run left open, and
// takes back a file an earlier version left with the desktop user (with a
// warning). False when the file could not be written.
bool TakeBackSettings();
// The ownership rules of an elevated start: the program file, its folder,
// "updates", TARNWELD.INI, SECRETS.INI, each trust file present and every
// folder above the program folder are root's and not writable by group or
// others (a sticky folder such as /tmp passes). One line per path that breaks
// them, "[path] reason"; none on Windows.
QStringList InstallationAccessFaults(const QString& ProgramFile);

void LoadSettings();
QString ReadSetting(const QString& Section, const QString& Key);
bool WriteSetting(const QString& Section, const QString& Key, const QString& Value);
void SaveConnectionPreferences();
bool LocateHostDirectories();
void ReadHostSettings();

// The profile rules on any INI file, for the settings files and the host's.
QString IniReadString(const QString& FileName, const QString& Section, const QString& Key, const QString& Default);
int IniReadInteger(const QString& FileName, const QString& Section, const QString& Key, int Default);
bool IniReadBool(const QString& FileName, const QString& Section, const QString& Key, bool Default);
