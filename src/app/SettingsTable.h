#pragma once
// The table of settings: every key the program reads from TARNWELD.INI and
// the files beside it, with its section, type, default, the places it may
// come from, whether it is a secret and who writes it back. LoadSettings,
// SaveConnectionPreferences, the secret checks and the settings loan read
// this table; every default stands here once, and docs/settings.md lists
// the same rows (a test compares them).

#include "Settings.h"

#include <cstddef>
#include <string_view>

enum class SettingType {
    Text,
    SubmitterName, // text, the first 33 characters, then blanks trimmed at both ends
    Integer,       // decimal, or hexadecimal after "0x"; anything else reads as the default
    Boolean,       // an integer, 0 false and any other true; written "1" or "0"
};

// The places a key may come from; a value of later ones is taken first:
// SECRETS.INI wins over TARNWELD.INI, the command line over both, and
// DEFAULTS.INI fills a database setting left empty (the data module says
// when).
enum SettingSource : unsigned {
    FromTarnweld = 1u << 0,
    FromSecrets = 1u << 1,
    FromDefaults = 1u << 2,
    FromCommandLine = 1u << 3,
};

// Who writes a key back into TARNWELD.INI; the program writes nothing else.
enum class SettingWriter {
    Nobody,
    Preferences, // SaveConnectionPreferences
    Installer,   // the installer, in the copy of the file it is lent
};

// Where a key's value lives in ProgramSettings; none for the keys read
// where they are used ([Update Status]).
struct SettingField {
    constexpr SettingField() = default;
    constexpr SettingField(QString ProgramSettings::*Field) : Text(Field) {}
    constexpr SettingField(int ProgramSettings::*Field) : Integer(Field) {}
    constexpr SettingField(bool ProgramSettings::*Field) : Flag(Field) {}

    QString ProgramSettings::*Text = nullptr;
    int ProgramSettings::*Integer = nullptr;
    bool ProgramSettings::*Flag = nullptr;
};

struct SettingKey {
    std::string_view Section;
    std::string_view Key;
    SettingType Type;
    std::string_view Default; // as the file would hold it ("60", "0", "KELTA Orbis32")
    unsigned Sources;
    bool Secret; // never logged, never handed to the desktop user; belongs in SECRETS.INI
    SettingWriter Writer;
    SettingField Field;
    std::string_view Use; // one line for the reference page
};

inline constexpr SettingKey SettingsTable[] = {
    // [Identification]
    {"Identification", "ProductName", SettingType::Text, "KELTA Orbis32", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::ProductName, "the host product's name in titles, headings and messages"},
    {"Identification", "OwnershipComment", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::OwnershipComment, "second half of the ownership notice on the Welcome page"},
    {"Identification", "CopyRight", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::CopyRight, "first half of the ownership notice on the Welcome page"},
    {"Identification", "ContactName", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::ContactName, "contact named on the failure pages"},
    {"Identification", "ContactPhone", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::ContactPhone, "contact telephone on the failure pages"},
    {"Identification", "IsAllowedUB92", SettingType::Boolean, "0", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::IsAllowedUB92, "sent with each remote operations-log record"},
    {"Identification", "IsAllowed1500", SettingType::Boolean, "0", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::IsAllowed1500, "sent with each remote operations-log record"},
    {"Identification", "ProgramVersion", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::ProgramVersion, "DOS edition: the host's program version, NNN_NN"},
    {"Identification", "IntermediaryUB92", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::IntermediaryUB92, "remote operations log"},
    {"Identification", "SubmitterIdUB92", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::SubmitterIdUB92, "remote operations log"},
    {"Identification", "SubmitterEinUB92", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::SubmitterEinUB92, "remote operations log"},
    {"Identification", "SubmitterNameUB92", SettingType::SubmitterName, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::SubmitterNameUB92, "remote operations log"},
    {"Identification", "Intermediary1500", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::Intermediary1500, "remote operations log"},
    {"Identification", "SubmitterId1500", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::SubmitterId1500, "remote operations log"},
    {"Identification", "SubmitterEin1500", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::SubmitterEin1500, "remote operations log"},
    {"Identification", "SubmitterName1500", SettingType::SubmitterName, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::SubmitterName1500, "remote operations log"},
    {"Identification", "AutoUpdateExeCheckPath", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::AutoUpdateExeCheckPath, "self-update: where the program looks for a newer build of itself"},
    {"Identification", "WaitForDatabaseSeconds", SettingType::Integer, "60", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::WaitForDatabaseSeconds, "how long to keep trying to reach the remote operations database"},
    {"Identification", "UsePassiveFTP", SettingType::Boolean, "0", FromTarnweld, false, SettingWriter::Preferences,
     &ProgramSettings::UsePassiveFTP, "shown and changed in Preferences; no transport reads it"},
    {"Identification", "UseHTTP", SettingType::Boolean, "0", FromTarnweld, false, SettingWriter::Preferences,
     &ProgramSettings::UseHTTP, "fetch updates over HTTPS instead of SFTP; shown and changed in Preferences"},
    {"Identification", "DisableVistaOrHigherCheck", SettingType::Boolean, "0", FromTarnweld, false,
     SettingWriter::Nobody, &ProgramSettings::DisableVistaOrHigherCheck,
     "treat the system as older than Windows Vista when locating the host and starting installers"},
    {"Identification", "ProbeHttpServer", SettingType::Text, "www.gnu.org", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::ProbeHttpServer,
     "reachability probe with UseHTTP: \"host\" or \"host:port\" (port 80 when none)"},
    {"Identification", "ProbeFtpServer", SettingType::Text, "ftp.gnu.org", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::ProbeFtpServer, "reachability probe otherwise: \"host\" or \"host:port\" (port 21 when none)"},
    {"Identification", "TransferStallSeconds", SettingType::Integer, "60", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::TransferStallSeconds, "a transfer that receives less than 1 KiB/s over this many seconds fails"},

    // [Database]: the remote operations database.
    {"Database", "DatabaseRootKey", SettingType::Text, "", FromTarnweld | FromSecrets | FromDefaults, true,
     SettingWriter::Nobody, &ProgramSettings::DatabaseRootKey, "AIS mode: the database's root key"},
    {"Database", "DatabaseSecurity", SettingType::Text, "", FromTarnweld | FromSecrets | FromDefaults, true,
     SettingWriter::Nobody, &ProgramSettings::DatabaseSecurity, "AIS mode: the security value"},
    {"Database", "DatabaseServer", SettingType::Text, "", FromTarnweld | FromSecrets | FromDefaults, false,
     SettingWriter::Nobody, &ProgramSettings::DatabaseServer, "AIS mode: the server's name"},
    {"Database", "DatabaseDomain", SettingType::Text, "", FromTarnweld | FromSecrets | FromDefaults, false,
     SettingWriter::Nobody, &ProgramSettings::DatabaseDomain, "the database host's name"},
    {"Database", "DatabaseForceIPAddress", SettingType::Text, "", FromTarnweld | FromSecrets | FromDefaults, false,
     SettingWriter::Nobody, &ProgramSettings::DatabaseForceIPAddress,
     "the address used when the database host's name does not resolve"},
    {"Database", "DatabasePort", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::DatabasePort, "the database server's port"},
    {"Database", "Database", SettingType::Text, "", FromTarnweld | FromCommandLine, false, SettingWriter::Nobody,
     &ProgramSettings::Database, "the database path; the command-line parameter Database= replaces it"},
    {"Database", "DatabaseUser", SettingType::Text, "", FromTarnweld, false, SettingWriter::Nobody,
     &ProgramSettings::DatabaseUser, "the database role"},
    {"Database", "DatabasePassword", SettingType::Text, "", FromTarnweld | FromSecrets, true, SettingWriter::Nobody,
     &ProgramSettings::DatabasePassword, "the database role's password; never logged"},

    // [Update Status]: exchanged with each installer, read where used.
    {"Update Status",
     "UpdateResult",
     SettingType::Text,
     "",
     FromTarnweld,
     false,
     SettingWriter::Installer,
     {},
     "the installer's result code; the program writes -1 before an installer starts"},
    {"Update Status",
     "UpdateError",
     SettingType::Text,
     "",
     FromTarnweld,
     false,
     SettingWriter::Installer,
     {},
     "the installer's error text, read when it has ended"},
};

// The row of Key (names compared without regard to case, as the files do);
// nullptr when the table has none.
constexpr const SettingKey* FindSettingKey(std::string_view Key)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const SettingKey& row : SettingsTable) {
        if (row.Key.size() != Key.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; same && i < Key.size(); ++i)
            same = lower(row.Key[i]) == lower(Key[i]);
        if (same)
            return &row;
    }
    return nullptr;
}

// An integer default of the table, at compile time.
constexpr int SettingDefaultInteger(std::string_view Key)
{
    const SettingKey* row = FindSettingKey(Key);
    int value = 0;
    for (const char c : row->Default)
        value = value * 10 + (c - '0');
    return value;
}

// The transfer clients' stall limit until the run hands them the setting.
inline constexpr int DefaultTransferStallSeconds = SettingDefaultInteger("TransferStallSeconds");

namespace SettingsTableChecks {

// What the table must hold to be read as it is: unique keys, a field of the
// type's kind where there is one, defaults the type can read, secrets that
// may come from SECRETS.INI.
constexpr bool Consistent()
{
    for (const SettingKey& row : SettingsTable) {
        if (FindSettingKey(row.Key) != &row || !(row.Sources & FromTarnweld))
            return false;
        const SettingField& f = row.Field;
        const int fields = (f.Text != nullptr) + (f.Integer != nullptr) + (f.Flag != nullptr);
        if (fields > 1)
            return false;
        switch (row.Type) {
        case SettingType::Text:
        case SettingType::SubmitterName:
            if (fields == 1 && f.Text == nullptr)
                return false;
            break;
        case SettingType::Integer:
            if (f.Integer == nullptr || row.Default.empty())
                return false;
            for (const char c : row.Default) {
                if (c < '0' || c > '9')
                    return false;
            }
            break;
        case SettingType::Boolean:
            if (f.Flag == nullptr || (row.Default != "0" && row.Default != "1"))
                return false;
            break;
        }
        if (row.Secret && !(row.Sources & FromSecrets))
            return false;
        if (fields == 0 && row.Writer != SettingWriter::Installer)
            return false;
    }
    return true;
}

static_assert(Consistent(), "the table of settings does not hold together");

} // namespace SettingsTableChecks
