// marlowen-admin's key and sign commands: the keys and signatures they make
// verify here and with the real minisign tool, and they sign with minisign's
// own keys.

#include "TestSupport.h"
#include "UpdateSignature.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <cstring>

namespace {

// Outcome of one child process; exitCode stays -1 when the process did not start or did not exit
// normally, and both texts are decoded with the local 8-bit codec.
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts program with args and env, returning the default result if it hasn't started within ten
// seconds, then feeds input on standard input and waits up to two minutes.
RunResult run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Closing the write channel after input lets a child reading a password see end of input
    // instead of waiting.
    process.closeWriteChannel();
    process.waitForFinished(120000);
    RunResult result;
    // A crash counts as -1, so it fails every exitCode == 0 check.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

RunResult admin(const QStringList& args, const QByteArray& input = QByteArray())
{
    return run(QStringLiteral(MARLOWEN_ADMIN_EXE), args, input);
}

// Replaces the file's content; QVERIFY2 and QCOMPARE record a failure when the file can't be
// opened or isn't written in full.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

// Gives the file's bytes, or an empty array when it can't be opened.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A key pair made here with libsodium, to be put into minisign's encrypted
// key format below.
struct TestKey {
    minisign::PublicKey publicKey;
    unsigned char sk[crypto_sign_SECRETKEYBYTES]{};

    // crypto_sign_keypair fills the public key bytes and the 64-byte secret key, and the key id is
    // filled with random bytes.
    TestKey()
    {
        crypto_sign_keypair(publicKey.key.data(), sk);
        randombytes_buf(publicKey.keyId.data(), publicKey.keyId.size());
    }
};

} // namespace

class TestAdminKeys : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all tests; m_minisign stays empty when the minisign tool is not on PATH.
    void initTestCase();
    // Runs before each test function, so each gets a fresh temporary folder; replacing the old one
    // deletes it and its files.
    void init();
    void keygenMakesAnOwnerOnlyKeyAndNeverOverwrites();
    void keygenDefaultSecretKeyPlace();
    void signSeveralFilesAndTrustedComment();
    void signRefusesADamagedSecretKey();
    void adminSignaturesVerifyWithMinisign();
    void adminKeysSignWithMinisign();
    void minisignKeysSignWithAdmin();

private:
    // Resolves name inside the current test's temporary folder.
    QString path(const QString& name) const { return m_dir->filePath(name); }
    void requireMinisign();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_minisign;
};

void TestAdminKeys::initTestCase()
{
    QVERIFY(minisign::initialize());
    m_minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
}

void TestAdminKeys::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Tests that need the real tool call this first; without the tool, MARLOWEN_SKIP_OR_FAIL stops the
// test.
void TestAdminKeys::requireMinisign()
{
    if (m_minisign.isEmpty())
        MARLOWEN_SKIP_OR_FAIL("the minisign tool is not installed (Debian package minisign)");
}

void TestAdminKeys::keygenMakesAnOwnerOnlyKeyAndNeverOverwrites()
{
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("keys/publisher.key"));
    // The keys folder doesn't exist yet and is made by keygen; the output must name the public key
    // in quotes, the secret key by absolute path, and the key id.
    RunResult r = admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY2(r.out.contains(QStringLiteral("\"update.pub\"")), qPrintable(r.out));
    QVERIFY(r.out.contains(QFileInfo(secret).absoluteFilePath()));

    // Every group and other bit counts: the secret key and the keys folder made for it must have
    // none, and the owner must be able to read the key.
    const QFileDevice::Permissions othersBits = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFileInfo(secret).permissions() & othersBits, QFileDevice::Permissions());
    QCOMPARE(QFileInfo(secret).permissions() & QFileDevice::ReadOwner, QFileDevice::ReadOwner);
    QCOMPARE(QFileInfo(path(QStringLiteral("keys"))).permissions() & othersBits, QFileDevice::Permissions());

    minisign::PublicKey key;
    QString why;
    QVERIFY2(minisign::readPublicKey(pub, &key, &why), qPrintable(why));
    QVERIFY(r.out.contains(minisign::keyIdText(key.keyId)));
    // The public key file's first line carries the key id in the text form keyIdText gives.
    QVERIFY(readFile(pub).startsWith("untrusted comment: minisign public key " +
                                     minisign::keyIdText(key.keyId).toLatin1()));

    // Neither file is replaced, whichever of the two is in the way.
    const QByteArray pubBefore = readFile(pub);
    const QByteArray secretBefore = readFile(secret);
    // Three runs, each ending with exit code 1: both files present, only the secret key present,
    // only the public key present; no new file appears and the old ones keep their bytes.
    r = admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("already exists")));
    r = admin({QStringLiteral("keygen"), QStringLiteral("-p"), path(QStringLiteral("new.pub")), QStringLiteral("-s"),
               secret});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("new.pub"))));
    r = admin(
        {QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), path(QStringLiteral("new.key"))});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("new.key"))));
    QCOMPARE(readFile(pub), pubBefore);
    QCOMPARE(readFile(secret), secretBefore);
}

void TestAdminKeys::keygenDefaultSecretKeyPlace()
{
    // As minisign: $MINISIGN_CONFIG_DIR/minisign.key, the public key in the current folder.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MINISIGN_CONFIG_DIR"), path(QStringLiteral("config")));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(MARLOWEN_ADMIN_EXE), {QStringLiteral("keygen")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(QFileInfo::exists(path(QStringLiteral("config/minisign.key"))));
    QVERIFY(QFileInfo::exists(path(QStringLiteral("update.pub"))));

    writeFile(path(QStringLiteral("a.exe")), "a");
    // The same QProcess keeps its environment and working folder, so sign finds the secret key at
    // the default place and a.exe relative to that folder.
    process.start(QStringLiteral(MARLOWEN_ADMIN_EXE), {QStringLiteral("sign"), QStringLiteral("a.exe")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QString why;
    // The signature lands next to the file as a.exe.minisig and verifies with the public key
    // keygen wrote.
    QVERIFY2(VerifyUpdateSignature(path(QStringLiteral("a.exe")), path(QStringLiteral("a.exe.minisig")),
                                   path(QStringLiteral("update.pub")), &why),
             qPrintable(why));
}

void TestAdminKeys::signSeveralFilesAndTrustedComment()
{
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("publisher.key"));
    QCOMPARE(admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret}).exitCode, 0);
    writeFile(path(QStringLiteral("20240101 001 Fix.exe")), "fix");
    writeFile(path(QStringLiteral("UPIT.BAT")), "@echo off\r\n");

    // One file missing: the others are still signed, and the status says it.
    RunResult r =
        admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, path(QStringLiteral("20240101 001 Fix.exe")),
               path(QStringLiteral("absent.exe")), path(QStringLiteral("UPIT.BAT"))});
    // Exit 1 and the missing name in the error report the absent file, and no signature is written
    // for it.
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("absent.exe")));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("absent.exe.minisig"))));
    // Each default trusted comment is timestamp:N, file:NAME and hashed, tab-separated; the name
    // is escaped because its dot is a regex character. Each signature must also be prehashed.
    for (const QString& name : {QStringLiteral("20240101 001 Fix.exe"), QStringLiteral("UPIT.BAT")}) {
        QString why;
        QString trusted;
        QVERIFY2(VerifyUpdateSignature(path(name), path(name + QStringLiteral(".minisig")), pub, &why, &trusted),
                 qPrintable(why));
        QVERIFY2(trusted.contains(QRegularExpression(QStringLiteral("^timestamp:[0-9]+\tfile:") +
                                                     QRegularExpression::escape(name) + QStringLiteral("\thashed$"))),
                 qPrintable(trusted));
        minisign::Signature signature;
        QVERIFY(minisign::readSignature(path(name + QStringLiteral(".minisig")), &signature, &why));
        QVERIFY(signature.prehashed);
    }

    // A custom trusted comment gets the file's name too, so the program
    // takes the signature for this name only.
    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, QStringLiteral("-t"),
               QStringLiteral("release 5.12 patch 3"), path(QStringLiteral("UPIT.BAT"))});
    QCOMPARE(r.exitCode, 0);
    QString why;
    QString trusted;
    QVERIFY2(VerifyUpdateSignature(path(QStringLiteral("UPIT.BAT")), path(QStringLiteral("UPIT.BAT.minisig")), pub,
                                   &why, &trusted),
             qPrintable(why));
    // The custom comment comes first and the file entry is appended after a tab.
    QCOMPARE(trusted, QStringLiteral("release 5.12 patch 3\tfile:UPIT.BAT"));
    // One that names a file itself would name it for every file signed.
    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, QStringLiteral("-t"),
               QStringLiteral("release 5.12\tFile:UPIT.BAT"), path(QStringLiteral("UPIT.BAT"))});
    // An upper-case File: entry is refused as well, with exit code 2 and an error that quotes
    // "file:".
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(QStringLiteral("\"file:\"")), qPrintable(r.err));
}

void TestAdminKeys::signRefusesADamagedSecretKey()
{
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("publisher.key"));
    QCOMPARE(admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret}).exitCode, 0);
    QList<QByteArray> lines = readFile(secret).split('\n');
    // The secret key file's second line holds the key in base64; it is decoded, one bit flipped
    // and encoded back. The offset 54 + 8 skips the header fields and the eight-byte key id, as in
    // the layout built in minisignKeysSignWithAdmin.
    QByteArray raw = QByteArray::fromBase64(lines[1]);
    raw[54 + 8 + 3] = char(raw[54 + 8 + 3] ^ 0x40); // a byte of the secret key itself
    lines[1] = raw.toBase64();
    // Owner write is set first, as the keygen test checks only owner read and the absence of group
    // and other bits.
    QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    writeFile(secret, lines.join('\n'));
    writeFile(path(QStringLiteral("a.exe")), "a");
    const RunResult r = admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, path(QStringLiteral("a.exe"))});
    // sign must call the key damaged, exit 1 and leave no signature.
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("damaged")), qPrintable(r.err));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("a.exe.minisig"))));
}

void TestAdminKeys::adminSignaturesVerifyWithMinisign()
{
    requireMinisign();
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("publisher.key"));
    QCOMPARE(admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret}).exitCode, 0);
    const QString file = path(QStringLiteral("512_04.ZIP"));
    // A 30,000-byte file: ten bytes repeated 3000 times.
    writeFile(file, QByteArray("PK archive").repeated(3000));
    RunResult r = admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));

    // minisign finds the signature as file.minisig and prints the trusted comment with the file
    // entry.
    r = run(m_minisign, {QStringLiteral("-V"), QStringLiteral("-p"), pub, QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
    QVERIFY(r.out.contains(QStringLiteral("file:512_04.ZIP")));

    // minisign itself turns the tampered file down too.
    writeFile(file, QByteArray("PK archive").repeated(3000) + "x");
    r = run(m_minisign, {QStringLiteral("-V"), QStringLiteral("-p"), pub, QStringLiteral("-m"), file});
    // One appended byte is enough for exit code 1.
    QCOMPARE(r.exitCode, 1);
}

void TestAdminKeys::adminKeysSignWithMinisign()
{
    requireMinisign();
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("publisher.key"));
    QCOMPARE(admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret}).exitCode, 0);
    const QString file = path(QStringLiteral("UPGRADE.CTL"));
    writeFile(file, "control");
    // minisign signs with keygen's secret key with nothing on standard input, and both
    // VerifyUpdateSignature and minisign accept the result.
    RunResult r = run(m_minisign, {QStringLiteral("-S"), QStringLiteral("-s"), secret, QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
    QString why;
    QVERIFY2(VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), pub, &why), qPrintable(why));
    r = run(m_minisign, {QStringLiteral("-V"), QStringLiteral("-p"), pub, QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
}

void TestAdminKeys::minisignKeysSignWithAdmin()
{
    requireMinisign();
    const QString file = path(QStringLiteral("UPIT.BAT"));
    writeFile(file, "@echo off\r\n");

    // Unencrypted (minisign -W leaves its checksum empty).
    RunResult r = run(m_minisign, {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                                   path(QStringLiteral("w.pub")), QStringLiteral("-s"), path(QStringLiteral("w.key"))});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), path(QStringLiteral("w.key")), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    r = run(m_minisign,
            {QStringLiteral("-V"), QStringLiteral("-p"), path(QStringLiteral("w.pub")), QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));

    // Encrypted with a password (read from standard input). minisign -G spends
    // a gigabyte and many seconds on its key derivation; this key has the
    // same format with the smallest scrypt cost, and minisign reads it too.
    const TestKey key;
    const QByteArray password = "correct horse";
    // The 158 bytes hold a six-byte header, a 32-byte salt at 6, the scrypt operation and memory
    // limits as 8-byte little-endian numbers at 38 and 46, the key id at 54, the 64-byte secret
    // key at 62 and a 32-byte checksum at 126.
    unsigned char raw[158] = {};
    std::memcpy(raw, "EdScB2", 6);
    randombytes_buf(raw + 6, 32);
    const quint64 opslimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
    const quint64 memlimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
    // Byte i of each limit holds bits 8i to 8i + 7, least significant first.
    for (int i = 0; i < 8; ++i) {
        raw[38 + i] = static_cast<unsigned char>(opslimit >> (8 * i));
        raw[46 + i] = static_cast<unsigned char>(memlimit >> (8 * i));
    }
    std::memcpy(raw + 54, key.publicKey.keyId.data(), 8);
    std::memcpy(raw + 62, key.sk, 64);
    // The checksum is a 32-byte BLAKE2b hash over the first two header bytes, then the key id and
    // the secret key.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, raw, 2);
    crypto_generichash_update(&state, raw + 54, 8 + 64);
    crypto_generichash_final(&state, raw + 126, 32);
    unsigned char stream[104];
    // scrypt with the minimum limits turns the password and salt into 104 bytes, exactly the key
    // id, secret key and checksum (8 + 64 + 32) that are XORed with them next.
    QCOMPARE(crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.constData(),
                                                std::size_t(password.size()), raw + 6, opslimit, memlimit),
             0);
    for (int i = 0; i < 104; ++i)
        raw[54 + i] ^= stream[i];
    // The file is the untrusted comment line and then all 158 bytes in base64, each line ending in
    // a newline.
    writeFile(path(QStringLiteral("e.key")), "untrusted comment: minisign encrypted secret key\n" +
                                                 QByteArray(reinterpret_cast<const char*>(raw), sizeof raw).toBase64() +
                                                 '\n');
    writeFile(path(QStringLiteral("e.pub")), minisign::encodePublicKey(key.publicKey));

    // minisign reads the password from standard input; its signature verifying with
    // VerifyUpdateSignature shows it decrypted this key.
    r = run(m_minisign,
            {QStringLiteral("-S"), QStringLiteral("-s"), path(QStringLiteral("e.key")), QStringLiteral("-m"), file},
            password + '\n');
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
    QString why;
    QVERIFY2(VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), path(QStringLiteral("e.pub")), &why),
             qPrintable(why));
    // The signature is removed so the later checks show whether sign writes a new one.
    QFile::remove(file + QStringLiteral(".minisig"));

    // A wrong password makes sign exit 1 and write nothing.
    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), path(QStringLiteral("e.key")), file}, "wrong horse\n");
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("wrong password")), qPrintable(r.err));
    QVERIFY(!QFileInfo::exists(file + QStringLiteral(".minisig")));
    // With the right password, sign's signature verifies with minisign.
    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), path(QStringLiteral("e.key")), file}, password + '\n');
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    r = run(m_minisign,
            {QStringLiteral("-V"), QStringLiteral("-p"), path(QStringLiteral("e.pub")), QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
}

QTEST_GUILESS_MAIN(TestAdminKeys)
#include "tst_admin_keys.moc"
