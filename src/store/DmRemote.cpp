// The data module's connection to the remote operations database.

#include "ActivityLog.h"
#include "Dm.h"
#include "HostAddress.h"
#include "ProcessStart.h"
#include "QentConnection.h"
#include "Settings.h"
#include "SettingsTable.h"
#include "Utilities.h"
#include "os/HostRegistry.h"
#include "os/IniFile.h"
#include "os/SharedLibrary.h"
#include "os/Timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

// The library is loaded on the first call only, as a function-local static, and stays loaded until
// the program exits. When the symbol cannot be found the result is 0, which Ace32BelowVersion6
// treats as AIS mode.
std::function<int()> ClientLibraryMajorVersion = [] {
// The database driver's client library, loaded here only when a
// connection is about to be made (the driver loads it then in any case):
// the program starts without it and the libraries it brings in.
#ifdef _WIN32
    static sys::SharedLibrary libpq("libpq.dll");
#else
    static sys::SharedLibrary libpq("libpq.so.5");
#endif
    using LibVersion = int (*)();
    // Example: a library that reports 150004 gives 150004 / 10000 = 15.
    const auto libVersion = reinterpret_cast<LibVersion>(libpq.symbol("PQlibVersion"));
    // PQlibVersion gives major * 10000 + minor from version 10 on.
    return libVersion ? libVersion() / 10000 : 0;
};

namespace {

// The two App parameter values for which EffectiveRemoteSettings fills empty settings from the
// built-in defaults; any other edition gets no defaults at all.
const QString Kelta32 = QStringLiteral("kelta32");
const QString KeltaDos = QStringLiteral("keltados");
// The port written into the path built for direct mode, where the host is resolved from the
// domain.
const QString DirectPort = QStringLiteral("6263");

// A built-in value of DEFAULTS.INI, for the keys the table of settings lets
// that file fill.
QString builtIn(const char* Key)
{
    // Keys missing from the table of settings, or not marked as filled from DEFAULTS.INI, give an
    // empty value rather than an error; the section comes from the key's row.
    const SettingKey* row = FindSettingKey(Key);
    if (!row || !(row->Sources & FromDefaults))
        return {};
    return IniReadString(DefaultsFileName(), QString::fromUtf8(row->Section.data(), qsizetype(row->Section.size())),
                         QLatin1String(Key), QString());
}

bool isDottedAddress(const QString& Text)
{
    const QStringList parts = Text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        bool ok = false;
        const int v = part.toInt(&ok, 10);
        if (!ok || part.isEmpty() || part.size() > 3 || v < 0 || v > 255 || !part.at(0).isDigit())
            return false;
    }
    return true;
}

// A conninfo value in single quotes, as libpq reads it.
QString conninfoValue(const QString& Value)
{
    // Backslashes are doubled before quotes are escaped, so the backslash put in front of a quote
    // is not doubled again; a'b becomes 'a\'b'.
    QString v = Value;
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    v.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

QString quotedIdentifier(const QString& Name)
{
    // Inner double quotes are doubled, so my"s becomes "my""s" and the whole name stays one
    // identifier in search_path.
    QString s = Name;
    s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

} // namespace

bool Ace32BelowVersion6()
{
    int major = 0;
    try {
        // A missing function or any exception counts as major version 0, which selects AIS mode.
        major = ClientLibraryMajorVersion ? ClientLibraryMajorVersion() : 0;
    } catch (...) {
        major = 0;
    }
    return major < 6;
}

QString DefaultsFileName()
{
    return ProgramFolder + QStringLiteral("DEFAULTS.INI");
}

QString AisIniFileName()
{
    return fromNative(sys::aisProfileFile());
}

QString MaskSecret(const QString& Secret)
{
    // The secret is cut by code points rather than UTF-16 units, so a surrogate pair is never
    // split. "secret" gives "se…"; a one-character secret shows in full before the ellipsis; an
    // empty one logs as nothing.
    if (Secret.isEmpty())
        return {};
    const QList<uint> chars = Secret.toUcs4();
    const qsizetype keep = std::min<qsizetype>(2, chars.size());
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), keep) + QChar(0x2026);
}

RemoteDatabaseSettings EffectiveRemoteSettings(bool AisMode)
{
    RemoteDatabaseSettings s;
    s.RootKey = Settings.DatabaseRootKey;
    s.Security = Settings.DatabaseSecurity;
    s.Server = Settings.DatabaseServer;
    s.Domain = Settings.DatabaseDomain;
    s.ForceIPAddress = Settings.DatabaseForceIPAddress;
    s.Port = Settings.DatabasePort;
    s.Database = Settings.Database;
    // A non-empty Database parameter on the command line overrides the stored setting.
    const QString param = ParamValue(QStringLiteral("Database"));
    if (!param.isEmpty())
        s.Database = param;

    const QString edition = ParamValue(QStringLiteral("App"));
    // Without a known edition, including an empty App parameter, only the Database parameter has
    // been applied.
    if (edition != Kelta32 && edition != KeltaDos)
        return s;
    auto fill = [](QString& value, const QString& fallback) {
        if (value.isEmpty())
            value = fallback;
    };
    // fill only changes empty values, so stored settings always take precedence over DEFAULTS.INI.
    fill(s.Domain, builtIn("DatabaseDomain"));
    fill(s.ForceIPAddress, builtIn("DatabaseForceIPAddress"));
    if (AisMode) {
        fill(s.RootKey, builtIn("DatabaseRootKey"));
        fill(s.Security, builtIn("DatabaseSecurity"));
        fill(s.Server, builtIn("DatabaseServer"));
        fill(s.Port, QStringLiteral("80"));
        // The AIS path names the DEFAULTS.INI server as the section to look up in AIS.INI. A
        // server "dbhost" with edition kelta32 gives \\dbhost\database\tarnweld\kelta32, which
        // OpenRemotePath splits without a port.
        if (s.Database.isEmpty())
            s.Database =
                QStringLiteral("\\\\") + builtIn("DatabaseServer") + QStringLiteral("\\database\\tarnweld\\") + edition;
    } else if (s.Database.isEmpty()) {
        // Both editions use the Windows edition's folder on the direct path.
        s.Database = QStringLiteral("\\\\") + ResolveHostAddress(s.Domain, s.ForceIPAddress) + QLatin1Char(':') +
                     DirectPort + QStringLiteral("\\database\\tarnweld\\") + Kelta32;
    }
    return s;
}

void Tdm::OpenRemotePath(const QString& Path, const QString& Domain)
{
    // "\\host:port\database\name\schema", or "\\server\database\..." with
    // the server's address and port in AIS.INI.
    QString p = Path;
    // Forward slashes are accepted and turned into backslashes before the path is split.
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (!p.startsWith(QStringLiteral("\\\\")))
        throw EDatabaseError(QStringLiteral("Invalid database path ") + Path);
    // After the leading "\\", the path "\\db:5432\database\tarnweld\kelta32" gives host part
    // "db:5432", "database", database "tarnweld" and schema "kelta32". Without a fourth part the
    // schema is public; empty parts from doubled separators are dropped.
    const QStringList parts = p.mid(2).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.size() < 3 || parts.size() > 4 ||
        parts.at(1).compare(QLatin1String("database"), Qt::CaseInsensitive) != 0)
        throw EDatabaseError(QStringLiteral("Invalid database path ") + Path);
    const QString hostPart = parts.at(0);
    const QString database = parts.at(2).toLower();
    const QString schema = parts.size() == 4 ? parts.at(3).toLower() : QStringLiteral("public");

    QString host;
    QString portText;
    // The port is taken after the last colon. Without a colon the host part is an AIS.INI section
    // name, which ConnectRemoteDatabase writes in AIS mode before the first attempt.
    const qsizetype colon = hostPart.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = hostPart.left(colon);
        portText = hostPart.mid(colon + 1);
    } else {
        const QString ais = AisIniFileName();
        host = IniReadString(ais, hostPart, QStringLiteral("AIS_IP"), QString());
        portText = IniReadString(ais, hostPart, QStringLiteral("AIS_PORT"), QString());
        if (host.isEmpty() || portText.isEmpty())
            throw EDatabaseError(QStringLiteral("No address for database server ") + hostPart + QStringLiteral(" in ") +
                                 QDir::toNativeSeparators(ais));
    }
    bool portOk = false;
    const int port = portText.toInt(&portOk);
    if (!portOk || port < 1 || port > 65535)
        throw EDatabaseError(QStringLiteral("Invalid database port ") + portText);
    // Dotted addresses are used as given and names are resolved; an empty result ends the attempt.
    const QString address = isDottedAddress(host) ? host : ResolveHostAddress(host, QString());
    if (address.isEmpty())
        throw EDatabaseError(QStringLiteral("Unable to resolve database host ") + host);
    // The domain forms the certificate name to expect, so it is required even when the host is
    // already an address.
    if (Domain.isEmpty())
        throw EDatabaseError(QStringLiteral("No database domain is set for the certificate check"));

    const QString certificate = ProgramFolder + QStringLiteral("qyvclcert.pem");
    // The options string is separated by ";", so a ";" inside the certificate path would cut its
    // value short.
    if (certificate.contains(QLatin1Char(';')))
        throw EDatabaseError(QStringLiteral("The program folder's name cannot hold \";\""));
    // TLS always; the server's chain must lead to qyvclcert.pem and its
    // certificate must name "*." + the domain. The connection goes to the
    // address, and the expected name is what libpq checks the certificate
    // against, before any password is sent.
    const QString options = QStringLiteral("hostaddr=") + address + QStringLiteral(";sslmode=verify-full") +
                            QStringLiteral(";sslrootcert=") + conninfoValue(certificate) +
                            QStringLiteral(";sslsni=0;connect_timeout=10");
    dbLog->OpenWith(QStringLiteral("*.") + Domain, port, database, Settings.DatabaseUser, Settings.DatabasePassword,
                    options);

    // After the connection opens, the schema must exist exactly once. The query's own error, when
    // there is one, is preferred to the generic message. The connection stays open when this
    // throws; ConnectRemoteDatabase closes it in its handler.
    QSqlQuery q(dbLog->Database());
    q.prepare(QStringLiteral("SELECT count(*) FROM pg_namespace WHERE nspname = ?"));
    q.addBindValue(schema);
    if (!q.exec() || !q.next() || q.value(0).toInt() != 1) {
        const QString msg = q.lastError().isValid()
                                ? q.lastError().text()
                                : QStringLiteral("schema \"") + schema + QStringLiteral("\" does not exist");
        throw EDatabaseError(msg);
    }
    // With false as the third argument, the search path lasts for the session rather than just the
    // current transaction.
    q.prepare(QStringLiteral("SELECT set_config('search_path', ?, false)"));
    q.addBindValue(quotedIdentifier(schema));
    if (!q.exec())
        throw EDatabaseError(q.lastError().text());
}

bool Tdm::ConnectRemoteDatabase(int WaitSeconds)
{
    // An open connection returns at once, keeping the previous error and attempt count.
    if (dbLog->IsConnected())
        return true;
    FConnectionError.clear();
    FConnectAttempts = 0;
    const bool ais = Ace32BelowVersion6();
    const RemoteDatabaseSettings s = EffectiveRemoteSettings(ais);

    // AIS mode needs every setting except ForceIPAddress; direct mode only the path. When these
    // are missing, no attempt is made: the count stays 0, the error stays empty, and the settings
    // are logged.
    const bool canAttempt = ais ? !s.RootKey.isEmpty() && !s.Security.isEmpty() && !s.Server.isEmpty() &&
                                      !s.Domain.isEmpty() && !s.Port.isEmpty() && !s.Database.isEmpty()
                                : !s.Database.isEmpty();
    bool connected = false;
    if (canAttempt) {
        // The wait cursor covers every attempt and the pauses between them.
        const DatabaseBusyScope busy;
        // The server's AIS.INI section is written before any attempt, so OpenRemotePath can read
        // AIS_IP and AIS_PORT. A failed write throws out of this method instead of returning
        // false.
        if (ais) {
            const QString file = AisIniFileName();
            QDir().mkpath(QFileInfo(file).absolutePath());
            const QString address = ResolveHostAddress(s.Domain, s.ForceIPAddress);
            const std::string path = toNative(file);
            const std::string section = toNative(s.Server);
            if (!sys::IniFile::writeValue(path, section, "RootKey", toNative(s.RootKey)) ||
                !sys::IniFile::writeValue(path, section, "AIS_IP", toNative(address)) ||
                !sys::IniFile::writeValue(path, section, "AIS_PORT", toNative(s.Port)) ||
                !sys::IniFile::writeValue(path, section, "AIS_SECURITY", toNative(s.Security)))
                throw EDatabaseError(QStringLiteral("Unable to write ") + QDir::toNativeSeparators(file));
        }

        // A negative wait counts as 0, so at least one attempt is always made. With WaitSeconds 3,
        // an attempt ending at 2900 ms is followed by a pause and another attempt, which may end
        // after 3000 ms.
        const qint64 waitMs = std::max(0, WaitSeconds) * qint64(1000);
        QElapsedTimer clock;
        clock.start();
        qint64 now = 0;
        do {
            ++FConnectAttempts;
            // Each attempt starts from a closed connection.
            dbLog->Disconnect();
            dbLog->SetConnectPath(s.Database);
            try {
                OpenRemotePath(s.Database, s.Domain);
            } catch (const EDatabaseError& e) {
                // Only the last failure's message is kept; exceptions other than EDatabaseError
                // pass out of the loop.
                FConnectionError = e.Message();
                dbLog->Disconnect();
                dbLog->SetConnectPath(QString());
            }
            connected = dbLog->IsConnected();
            now = clock.elapsed();
            if (!connected && now < waitMs) {
                sys::sleepMs(sys::waits().databaseRetryMs);
                // Events are processed after each pause so the window keeps responding during the
                // wait.
                QCoreApplication::processEvents();
            }
        } while (!connected && now < waitMs);
    }
    if (connected)
        return true;

    // Logged only on failure; the user and password are never written.
    LogActivity(QStringLiteral("Database Connection Info:"));
    if (ais) {
        LogActivity(QStringLiteral("  Database Root Key = ") + MaskSecret(s.RootKey));
        LogActivity(QStringLiteral("  Database Security = ") + MaskSecret(s.Security));
        LogActivity(QStringLiteral("  Database Server = ") + s.Server);
        LogActivity(QStringLiteral("  Database Domain = ") + s.Domain);
        LogActivity(QStringLiteral("  Database Force IP Address = ") + s.ForceIPAddress);
        LogActivity(QStringLiteral("  Database Port = ") + s.Port);
    }
    LogActivity(QStringLiteral("  Database = ") + s.Database);
    LogActivity(QStringLiteral("  Connection Error = ") + FConnectionError);
    return false;
}

void Tdm::DisconnectRemoteDatabase()
{
    // Does nothing when not connected, and any exception from Disconnect is swallowed so the
    // caller never sees one.
    if (!dbLog->IsConnected())
        return;
    try {
        dbLog->Disconnect();
    } catch (...) {
    }
}
