/*
 * Exercises the settings layer against the global Settings and ProgramFolder. LoadSettings fills
 * Settings from the settings file and from SECRETS.INI in ProgramFolder. ReadSetting and
 * WriteSetting work on single values of that file, and SaveConnectionPreferences writes the
 * connection choices back into it. LocateHostDirectories reads the host's key: the registry under
 * the current user on Windows, or an ini file under XDG_CONFIG_HOME on POSIX. ReadHostSettings
 * then reads KELTA32.INI from the located install folder. init runs before every test and data
 * row, giving each a new temporary ProgramFolder and config folder, default Settings and no
 * elevation variables, so no state carries over between rows.
 */
#include "ActivityLog.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifdef Q_OS_WIN
#include <QSettings>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
// Windows keeps the host's key in the registry of the current user (the
// Wine prefix's under Wine); every test starts without it.
static const QString hostKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Brackwater\\Kelta32\\General");

// remove() with an empty key clears every value under the key. sync() writes that out before the
// code under test reads the registry.
static void removeHostKey()
{
    QSettings key(hostKey, QSettings::NativeFormat);
    key.remove(QString());
    key.sync();
}
#endif

class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void init();
    void defaultsWithoutFile();
    void values_data();
    void values();
    void badFilesGiveDefaults();
    void writeSettingKeepsOtherBytes();
    void saveConnectionPreferences();
    void secretsFile_data();
    void secretsFile();
    void hostDirectories_data();
    void hostDirectories();
    void hostDirectoriesOfTheDesktopUser();
    void hostSettings();

private:
    void writeFile(const QString& path, const QByteArray& bytes);
    QByteArray readFile(const QString& path);
    void writeHostKey(const QString& configFolder, const QByteArray& general);

    // Held by pointer so init can replace it, and destroying the previous QTemporaryDir deletes
    // that row's files.
    std::unique_ptr<QTemporaryDir> tmp_;
    // A per-test config folder with a random suffix, exported as XDG_CONFIG_HOME so the POSIX
    // host-key lookup reads only this test's file.
    QString config_;
};

void TestSettings::init()
{
    tmp_ = std::make_unique<QTemporaryDir>(); // a fresh folder for every test and row
    QVERIFY(tmp_->isValid());
    // The folder ends in "/" because file names such as SECRETS.INI are appended to ProgramFolder
    // directly.
    ProgramFolder = tmp_->path() + QLatin1Char('/');
    QFile::remove(SettingsFileName());
    // Earlier tests change fields directly, so Settings is reset to its defaults.
    Settings = ProgramSettings{};
    config_ = tmp_->filePath(QStringLiteral("config-%1").arg(QRandomGenerator::global()->generate()));
    qputenv("XDG_CONFIG_HOME", config_.toLocal8Bit());
    // Either variable makes LocateHostDirectories read the desktop user's key (see
    // hostDirectoriesOfTheDesktopUser), so both are cleared.
    qunsetenv("SUDO_UID");
    qunsetenv("PKEXEC_UID");
#ifdef Q_OS_WIN
    removeHostKey();
#endif
}

void TestSettings::writeFile(const QString& path, const QByteArray& bytes)
{
    // The parent folders are created first so files such as the host key's ini can be written into
    // a config tree that does not exist yet.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray TestSettings::readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}


// Writes the name=value lines of general as the host would. On Windows each line becomes a
// registry value with native separators, skipping lines with no name before "=". On POSIX the
// lines are written after a [General] header into the ini file under configFolder.
void TestSettings::writeHostKey(const QString& configFolder, const QByteArray& general)
{
#ifdef Q_OS_WIN
    Q_UNUSED(configFolder)
    removeHostKey();
    QSettings key(hostKey, QSettings::NativeFormat);
    for (const QByteArray& line : general.split('\n')) {
        const QByteArray entry = line.trimmed();
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            key.setValue(QString::fromLatin1(entry.left(equals)),
                         QDir::toNativeSeparators(QString::fromLocal8Bit(entry.mid(equals + 1))));
    }
    key.sync();
    // This return keeps the Windows build from also writing the POSIX ini file below.
    return;
#endif
    writeFile(configFolder + QStringLiteral("/Brackwater/Kelta32.ini"), "[General]\r\n" + general);
}

void TestSettings::defaultsWithoutFile()
{
    // Non-default values are set first to show that LoadSettings resets fields even when no file
    // exists.
    Settings.UseHTTP = true;
    Settings.ProductName = QStringLiteral("changed");
    LoadSettings();
    QCOMPARE(Settings.ProductName, QStringLiteral("KELTA Orbis32"));
    QCOMPARE(Settings.OwnershipComment, QString());
    QCOMPARE(Settings.CopyRight, QString());
    QVERIFY(!Settings.UseHTTP);
    QVERIFY(!Settings.UsePassiveFTP);
    QCOMPARE(Settings.WaitForDatabaseSeconds, 60);
    QCOMPARE(Settings.TransferStallSeconds, 60);
    QVERIFY(!Settings.ProbeHttpServer.isEmpty());
    QVERIFY(!Settings.ProbeFtpServer.isEmpty());
    // A value read from a missing file comes back empty.
    QCOMPARE(ReadSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult")), QString());
}

void TestSettings::values_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    // UseHTTP is read as an integer. "1" is true, "true" is not an integer and falls back to
    // false, and -7 is non-zero and therefore true. The lower-case row also shows that section and
    // key names match without regard to case.
    QTest::addRow("UseHTTP=1 turns HTTPS on") << QByteArray("[Identification]\r\nUseHTTP=1\r\n") << "UseHTTP"
                                              << "true";
    QTest::addRow("UseHTTP=true leaves it off") << QByteArray("[Identification]\r\nUseHTTP=true\r\n") << "UseHTTP"
                                                << "false";
    QTest::addRow("any other integer is true") << QByteArray("[identification]\nusehttp=-7\n") << "UseHTTP"
                                               << "true";
    // "0x10" is parsed as hexadecimal 16, while "ten" is not a number and keeps the default of 60.
    QTest::addRow("hexadecimal") << QByteArray("[Identification]\nWaitForDatabaseSeconds=0x10\n")
                                 << "WaitForDatabaseSeconds"
                                 << "16";
    QTest::addRow("not an integer") << QByteArray("[Identification]\nWaitForDatabaseSeconds=ten\n")
                                    << "WaitForDatabaseSeconds"
                                    << "60";
    // The blanks around the value are trimmed and the quotes are kept.
    QTest::addRow("text as stored") << QByteArray("[Identification]\nProductName=  Kelta \"X\"  \n") << "ProductName"
                                    << "Kelta \"X\"";
    // The first 33 characters end with the blank after "Grp", and trimming drops that blank,
    // leaving 32 characters.
    QTest::addRow("submitter name cut to 33 then trimmed")
        << QByteArray("[Identification]\nSubmitterNameUB92=Brackwater Regional Hospital Grp LLC Holdings\n")
        << "SubmitterNameUB92"
        << "Brackwater Regional Hospital Grp";
    // Forty characters are cut to 33, and with no blank at the cut nothing more is trimmed.
    QTest::addRow("1500 name too") << QByteArray("[Identification]\nSubmitterName1500=") + QByteArray(40, 'n') + "\n"
                                   << "SubmitterName1500" << QString(33, QLatin1Char('n'));
    QTest::addRow("database section") << QByteArray("[Database]\nDatabasePort=6262\nDatabase=ops\n") << "DatabasePort"
                                      << "6262";
    // When a section or key is repeated, the first occurrence in the file wins.
    QTest::addRow("first match wins")
        << QByteArray("[Identification]\nContactName=A\n[Identification]\nContactName=B\nContactName=C\n")
        << "ContactName"
        << "A";
}

void TestSettings::values()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    writeFile(SettingsFileName(), ini);
    LoadSettings();
    const ProgramSettings& s = Settings;
    // Each field is turned into text so that one comparison covers fields of different types.
    const QMap<QString, QString> fields{
        {QStringLiteral("UseHTTP"), s.UseHTTP ? QStringLiteral("true") : QStringLiteral("false")},
        {QStringLiteral("WaitForDatabaseSeconds"), QString::number(s.WaitForDatabaseSeconds)},
        {QStringLiteral("ProductName"), s.ProductName},
        {QStringLiteral("SubmitterNameUB92"), s.SubmitterNameUB92},
        {QStringLiteral("SubmitterName1500"), s.SubmitterName1500},
        {QStringLiteral("DatabasePort"), s.DatabasePort},
        {QStringLiteral("ContactName"), s.ContactName},
    };
    // A row naming a field missing from the map would otherwise compare against an empty string.
    QVERIFY(fields.contains(field));
    QCOMPARE(fields.value(field), expected);
}

void TestSettings::badFilesGiveDefaults()
{
    // The explicit length of 20 keeps the leading NUL byte and stops right after the "=", so a
    // megabyte of "x" follows on the same line.
    QByteArray garbage("\x00\x01\xff[Identification\n=\n\n", 20);
    garbage += QByteArray(1 << 20, 'x');
    // A valid section after the garbage is still found, and of the two UseHTTP lines the first (1)
    // wins.
    garbage += "\n[Identification]\nUseHTTP=1\nUseHTTP=0";
    writeFile(SettingsFileName(), garbage);
    LoadSettings();
    QVERIFY(Settings.UseHTTP);
    QCOMPARE(Settings.ProductName, QStringLiteral("KELTA Orbis32"));
}

void TestSettings::writeSettingKeepsOtherBytes()
{
    const QByteArray original = "; managed by the host\n[Identification]\nProductName=KELTA\n\n"
                                "[Update Status]\nUpdateResult = 3   \nUpdateError=disk full\n";
    writeFile(SettingsFileName(), original);
    // Section and key are given in a different case. Only the value is replaced, and its trailing
    // blanks go with it, while the key, the " = " and every other byte stay as they were.
    QVERIFY(WriteSetting(QStringLiteral("update status"), QStringLiteral("UPDATERESULT"), QStringLiteral("-1")));
    QByteArray expected = original;
    expected.replace("UpdateResult = 3   \n", "UpdateResult = -1\n");
    QCOMPARE(readFile(SettingsFileName()), expected);
    QCOMPARE(ReadSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult")), QStringLiteral("-1"));
    QCOMPARE(ReadSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateError")), QStringLiteral("disk full"));
}

void TestSettings::saveConnectionPreferences()
{
    writeFile(SettingsFileName(), "[Identification]\r\nUsePassiveFTP=0\r\nProductName=K\r\n");
    Settings.UsePassiveFTP = false;
    Settings.UseHTTP = true;
    // UsePassiveFTP already holds 0 and stays as written. The missing UseHTTP=1 is appended to the
    // end of the section with the file's CRLF line ends.
    SaveConnectionPreferences();
    QCOMPARE(readFile(SettingsFileName()),
             QByteArray("[Identification]\r\nUsePassiveFTP=0\r\nProductName=K\r\nUseHTTP=1\r\n"));
    LoadSettings();
    QVERIFY(Settings.UseHTTP);
    QVERIFY(!Settings.UsePassiveFTP);
}

// The database's secrets come from SECRETS.INI beside the program, which
// wins over TARNWELD.INI; a secret still in TARNWELD.INI works, is named in
// a warning, and the file is no longer readable by group and others.
void TestSettings::secretsFile_data()
{
    QTest::addColumn<QByteArray>("tarnweld");
    QTest::addColumn<QByteArray>("secrets");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("rootKey");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("warned"); // the keys named in a warning
    QTest::addColumn<int>("mode");           // TARNWELD.INI's mode afterwards (it starts 0664)

    const QByteArray plain = "[Identification]\r\nProductName=K\r\n[Database]\r\nDatabaseUser=ops\r\n";
    QTest::addRow("secrets file only") << plain
                                       << QByteArray("[Database]\r\nDatabasePassword=s3cret\r\nDatabaseServer=DB2\r\n")
                                       << "s3cret"
                                       << ""
                                       << "DB2" << QStringList{} << 0664;
    // The lower-case keys in SECRETS.INI still match. The root key, absent there, is taken from
    // the settings file. The mode 0620 is 0664 with the read bits for group and others (0044)
    // cleared.
    QTest::addRow("both: the secrets file wins")
        << plain + "DatabasePassword=old\r\nDatabaseRootKey=1.2.3\r\nDatabaseServer=DB1\r\n"
        << QByteArray("[database]\ndatabasepassword=new\ndatabaseserver=DB2\n") << "new"
        << "1.2.3"
        << "DB2" << QStringList{"DatabasePassword", "DatabaseRootKey"} << 0620;
    // With no SECRETS.INI, the password comes from the settings file and the server stays empty.
    QTest::addRow("still in TARNWELD.INI") << plain + "DatabaseSecurity=$AB\r\nDatabasePassword=old\r\n"
                                           << QByteArray() << "old"
                                           << ""
                                           << "" << QStringList{"DatabasePassword", "DatabaseSecurity"} << 0620;
    // An empty value draws no warning and leaves the mode at 0664.
    QTest::addRow("empty secret is no secret") << plain + "DatabasePassword=\r\n"
                                               << QByteArray() << ""
                                               << ""
                                               << "" << QStringList{} << 0664;
}

void TestSettings::secretsFile()
{
    QFETCH(QByteArray, tarnweld);
    QFETCH(QByteArray, secrets);
    writeFile(SettingsFileName(), tarnweld);
#ifndef Q_OS_WIN
    // The mode is set to a known 0664 because a freshly written file's mode depends on the umask.
    QCOMPARE(::chmod(QFile::encodeName(SettingsFileName()).constData(), 0664), 0);
#endif
    // An empty secrets column means no SECRETS.INI is written at all.
    if (!secrets.isEmpty())
        writeFile(ProgramFolder + "SECRETS.INI", secrets);
    LoadSettings();
    QTEST(Settings.DatabasePassword, "password");
    QTEST(Settings.DatabaseRootKey, "rootKey");
    QTEST(Settings.DatabaseServer, "server");
    QCOMPARE(Settings.DatabaseUser, QStringLiteral("ops"));
    const QString log = fixtures::FlatLog("\r\n" + readFile(ActivityLogFileName()));
    QFETCH(QStringList, warned);
    // Every key is checked both ways: its warning appears exactly when the row lists it.
    for (const char* key : {"DatabasePassword", "DatabaseRootKey", "DatabaseSecurity"}) {
        const QString line = "Warning: TARNWELD.INI holds the secret setting [Database] " + QString::fromLatin1(key) +
                             "; move it to SECRETS.INI beside the program";
        QVERIFY2(log.contains(line) == warned.contains(key), qPrintable(log));
    }
    // Neither secret value appears in the log.
    QVERIFY(!log.contains("s3cret") && !log.contains("=old"));
#ifndef Q_OS_WIN
    // (Windows narrows the file's access list instead, which Wine does not
    // keep: docs/windows.md.)
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(SettingsFileName()).constData(), &info), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    QTEST(int(info.st_mode & 07777), "mode");
#endif
    QCOMPARE(readFile(SettingsFileName()), tarnweld); // the program never moves a secret itself
}

void TestSettings::hostDirectories_data()
{
    QTest::addColumn<QStringList>("values");  // Server, Install, Data relative to the temporary folder; "-" for none
    QTest::addColumn<QStringList>("folders"); // folders that exist
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("server");

    QTest::addRow("all three") << QStringList{"srv", "Kelta", "Kelta/Data"} << QStringList{"srv", "Kelta", "Kelta/Data"}
                               << true << "srv/";
    // With no ServerDirectory entry, the server folder is the data folder's parent: "Kelta/Data"
    // gives "Kelta/".
    QTest::addRow("server from the data folder's parent")
        << QStringList{"-", "Kelta", "Kelta/Data"} << QStringList{"Kelta", "Kelta/Data"} << true << "Kelta/";
    // A trailing separator on the data folder gives the same parent.
    QTest::addRow("data folder with separator")
        << QStringList{"-", "Kelta", "Kelta/Data/"} << QStringList{"Kelta", "Kelta/Data"} << true << "Kelta/";
    // Without an install folder nothing is found, yet ServerDirectory is still filled in.
    QTest::addRow("no install folder") << QStringList{"srv", "-", "Kelta/Data"} << QStringList{"srv", "Kelta/Data"}
                                       << false << "srv/";
    QTest::addRow("data folder missing on disk")
        << QStringList{"srv", "Kelta", "Kelta/Data"} << QStringList{"srv", "Kelta"} << false << "srv/";
}

void TestSettings::hostDirectories()
{
    QFETCH(QStringList, values);
    QFETCH(QStringList, folders);
    QFETCH(bool, found);
    QFETCH(QString, server);
    const QString root = tmp_->path() + QLatin1Char('/');
    for (const QString& f : folders)
        QVERIFY(QDir().mkpath(root + f));
    const char* names[] = {"ServerDirectory", "InstallDirectory", "DataDirectory"};
    QByteArray general;
    for (int i = 0; i < 3; ++i) {
        // A "-" value writes no entry at all.
        if (values[i] != QLatin1String("-"))
            general += QByteArray(names[i]) + '=' + (root + values[i]).toLocal8Bit() + "\r\n";
    }
    writeHostKey(config_, general);

    // The current user's key: elevated runs must be told to read it.
    Settings.DisableVistaOrHigherCheck = true;
    QCOMPARE(LocateHostDirectories(), found);
    // The host writes its folders with the native separator; they end with one.
    QCOMPARE(Settings.ServerDirectory, QDir::toNativeSeparators(root + server));
    if (found) {
        QVERIFY(Settings.InstallDirectory.endsWith(QDir::separator()));
        QVERIFY(Settings.DataDirectory.endsWith(QStringLiteral("Data") + QDir::separator()));
    }

    // Elevated, the desktop user's key is read, and without a desktop user nothing is found.
    Settings.DisableVistaOrHigherCheck = false;
    // When IsVistaOrHigher is true, the desktop user's key is required, and init cleared SUDO_UID
    // and PKEXEC_UID, so nothing is found. Otherwise the current user's key gives the same result
    // as above.
    if (IsVistaOrHigher())
        QVERIFY(!LocateHostDirectories());
    else
        QCOMPARE(LocateHostDirectories(), found);
}

void TestSettings::hostDirectoriesOfTheDesktopUser()
{
#ifdef Q_OS_WIN
    QSKIP("a throwaway POSIX desktop account; the Windows desktop user's key (through the shell window's token) "
          "is read in the platform tests (tst_hostregistry_win32)");
#else
    // useradd and userdel need root. The macro either skips or fails the test, depending on its
    // own setting.
    if (::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("needs root to make a throwaway desktop account");
    const QString home = tmp_->filePath(QStringLiteral("deskhome"));
    // A random numeric suffix keeps reruns from colliding with a leftover account.
    const QString user = QStringLiteral("mwdesk%1").arg(QRandomGenerator::global()->bounded(100000));
    // -M creates no home folder. The home path only places the desktop user's .config, which
    // writeHostKey creates.
    QCOMPARE(QProcess::execute(QStringLiteral("useradd"), {QStringLiteral("-M"), QStringLiteral("-d"), home, user}), 0);
    // The guard deletes the account on every way out, including an early return from a failed
    // check.
    auto removeUser = qScopeGuard([&user] { QProcess::execute(QStringLiteral("userdel"), {user}); });
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-u"), user});
    QVERIFY(id.waitForFinished());
    // The numeric uid, trimmed of its newline, is what SUDO_UID and PKEXEC_UID carry.
    const QByteArray uid = id.readAllStandardOutput().trimmed();

    const QString root = tmp_->path() + QLatin1Char('/');
    // The key is read with the desktop user's rights: that user reaches it.
    QVERIFY(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::ExeOther));
    QVERIFY(QDir().mkpath(root + QStringLiteral("desk/Data")));
    // The desktop user's key sits under that user's home .config, the folder used when
    // XDG_CONFIG_HOME is unset.
    writeHostKey(home + QStringLiteral("/.config"),
                 "InstallDirectory=" + (root + QStringLiteral("desk")).toLocal8Bit() +
                     "\r\nDataDirectory=" + (root + QStringLiteral("desk/Data")).toLocal8Bit() + "\r\n");
    // The current user's key names other folders, which must not be used.
    writeHostKey(config_, "InstallDirectory=/nonexistent\r\nDataDirectory=/nonexistent/Data\r\n");

    qputenv("SUDO_UID", uid);
    Settings.DisableVistaOrHigherCheck = false;
    QVERIFY(LocateHostDirectories());
    QCOMPARE(Settings.InstallDirectory, root + QStringLiteral("desk/"));
    // The key has no ServerDirectory, so the server folder is the data folder's parent, "desk/".
    QCOMPARE(Settings.ServerDirectory, root + QStringLiteral("desk/"));

    qunsetenv("SUDO_UID");
    qputenv("PKEXEC_UID", uid);
    QVERIFY(LocateHostDirectories());
    qunsetenv("PKEXEC_UID");
    QVERIFY(!LocateHostDirectories()); // no desktop user, no fall-back

    Settings.DisableVistaOrHigherCheck = true; // the current user's key
    // The current user's folders do not exist, so the lookup fails, yet InstallDirectory is still
    // filled in with its trailing separator.
    QVERIFY(!LocateHostDirectories());
    QCOMPARE(Settings.InstallDirectory, QStringLiteral("/nonexistent/"));
#endif
}

void TestSettings::hostSettings()
{
    Settings.InstallDirectory = tmp_->path() + QLatin1Char('/');
    Settings.BypassUserMonitoring = true;
    ReadHostSettings();
    // A missing KELTA32.INI resets the field to false instead of keeping the earlier value.
    QVERIFY(!Settings.BypassUserMonitoring); // no KELTA32.INI
    writeFile(Settings.InstallDirectory + QStringLiteral("KELTA32.INI"), "[general]\nbypassusermonitoring=1\n");
    ReadHostSettings();
    QVERIFY(Settings.BypassUserMonitoring);
    // "yes" is not an integer, so the value reads as false.
    writeFile(Settings.InstallDirectory + QStringLiteral("KELTA32.INI"), "[General]\nBypassUserMonitoring=yes\n");
    ReadHostSettings();
    QVERIFY(!Settings.BypassUserMonitoring);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
