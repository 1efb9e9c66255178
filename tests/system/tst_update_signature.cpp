// Signatures of update files: verification against update.pub, the
// marlowen-admin key and sign commands, and interoperability both ways with
// the real minisign tool.

#include "TestSupport.h"
#include "UpdateSignature.h"

#include <QDir>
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

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

RunResult run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(120000);
    RunResult result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

RunResult admin(const QStringList& args, const QByteArray& input = QByteArray())
{
    return run(QStringLiteral(MARLOWEN_ADMIN_EXE), args, input);
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A key pair made here with libsodium, so that the checks below do not
// depend on the signing side under test.
struct TestKey {
    minisign::PublicKey publicKey;
    unsigned char sk[crypto_sign_SECRETKEYBYTES]{};

    TestKey()
    {
        crypto_sign_keypair(publicKey.key.data(), sk);
        randombytes_buf(publicKey.keyId.data(), publicKey.keyId.size());
    }

    QByteArray sign(const QByteArray& content, bool prehashed, const QByteArray& trustedComment) const
    {
        minisign::Signature signature;
        signature.prehashed = prehashed;
        signature.keyId = publicKey.keyId;
        if (prehashed) {
            unsigned char digest[64];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.constData()),
                               static_cast<unsigned long long>(content.size()), nullptr, 0);
            crypto_sign_detached(signature.signature.data(), nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(signature.signature.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(content.constData()),
                                 static_cast<unsigned long long>(content.size()), sk);
        }
        signature.trustedComment = trustedComment;
        QByteArray signedComment(reinterpret_cast<const char*>(signature.signature.data()), 64);
        signedComment += trustedComment;
        crypto_sign_detached(signature.globalSignature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(signedComment.constData()),
                             static_cast<unsigned long long>(signedComment.size()), sk);
        return minisign::encodeSignature(signature, QStringLiteral("signature from the test key"));
    }
};

enum class Case {
    Good,
    GoodLegacy,
    GoodEmptyFile,
    GoodCrLf,
    GoodByteOrderMark,
    Tampered,
    Truncated,
    OtherKey,
    SignatureOfOtherFile,
    TrustedCommentAltered,
    Missing,
    Garbage,
    UnknownAlgorithm,
    NoTrustedCommentLine,
    LegacyTooLarge,
    FileMissing,
    KeyMalformed,
    KeyMissing,
    NameInOtherCase,
    NamesAnotherFile,
    NamesNoFile,
    NamesTwoFiles,
};

} // namespace

Q_DECLARE_METATYPE(Case)

class TestUpdateSignature : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void names();
    void verify_data();
    void verify();
    void largeFileIsHashedInChunks();
    void keygenMakesAnOwnerOnlyKeyAndNeverOverwrites();
    void keygenDefaultSecretKeyPlace();
    void signSeveralFilesAndTrustedComment();
    void signRefusesADamagedSecretKey();
    void minisignSignaturesVerifyHere();
    void adminSignaturesVerifyWithMinisign();
    void adminKeysSignWithMinisign();
    void minisignKeysSignWithAdmin();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    void requireMinisign();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_minisign;
};

void TestUpdateSignature::initTestCase()
{
    QVERIFY(minisign::initialize());
    m_minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
}

void TestUpdateSignature::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestUpdateSignature::requireMinisign()
{
    if (m_minisign.isEmpty())
        MARLOWEN_SKIP_OR_FAIL("the minisign tool is not installed (Debian package minisign)");
}

void TestUpdateSignature::names()
{
    QCOMPARE(UpdatePublicKeyPath(QStringLiteral("/opt/kelta/marlowen/")),
             QStringLiteral("/opt/kelta/marlowen/update.pub"));
    QCOMPARE(UpdateSignatureFileName(QStringLiteral("/x/updates/20240101 001 Fix.exe")),
             QStringLiteral("/x/updates/20240101 001 Fix.exe.minisig"));
    const QString folder = m_dir->path() + QLatin1Char('/');
    QVERIFY(!UpdateSigningRequired(folder));
    writeFile(folder + QStringLiteral("update.pub"), "untrusted comment: x\n");
    QVERIFY(UpdateSigningRequired(folder));
}

void TestUpdateSignature::verify_data()
{
    QTest::addColumn<Case>("which");
    QTest::addColumn<QString>("reason"); // empty: the signature is good

    QTest::addRow("pre-hashed") << Case::Good << QString();
    QTest::addRow("legacy, small file") << Case::GoodLegacy << QString();
    QTest::addRow("empty file") << Case::GoodEmptyFile << QString();
    QTest::addRow("signature with CR LF line ends") << Case::GoodCrLf << QString();
    QTest::addRow("key and signature saved with a byte-order mark") << Case::GoodByteOrderMark << QString();
    QTest::addRow("file altered") << Case::Tampered << "bad signature: the file does not match it";
    QTest::addRow("file cut short") << Case::Truncated << "bad signature: the file does not match it";
    QTest::addRow("signed by another key") << Case::OtherKey << "signed by another key (key id ";
    QTest::addRow("signature of another file") << Case::SignatureOfOtherFile << "bad signature";
    QTest::addRow("trusted comment altered") << Case::TrustedCommentAltered << "bad trusted comment signature";
    QTest::addRow("no signature") << Case::Missing << "no signature (Setup.exe.minisig is missing)";
    QTest::addRow("garbage signature") << Case::Garbage << "Setup.exe.minisig is malformed";
    QTest::addRow("unknown algorithm") << Case::UnknownAlgorithm << "unsupported signature algorithm";
    QTest::addRow("no trusted comment line") << Case::NoTrustedCommentLine << "is not a \"trusted comment:\" line";
    QTest::addRow("legacy, large file") << Case::LegacyTooLarge << "legacy (not pre-hashed) signature of a file larger";
    QTest::addRow("signed file missing") << Case::FileMissing << "the file cannot be read";
    QTest::addRow("public key malformed")
        << Case::KeyMalformed << "the public key cannot be used: update.pub is malformed";
    QTest::addRow("public key missing") << Case::KeyMissing
                                        << "the public key cannot be used: update.pub cannot be read";
    // The signature vouches for the name too: a file signed once cannot be
    // used under another name.
    QTest::addRow("name in other letter case") << Case::NameInOtherCase << QString();
    QTest::addRow("signature names another file")
        << Case::NamesAnotherFile << "the signature was made for the file \"Setup.exe.old\", not \"Setup.exe\"";
    QTest::addRow("signature names no file")
        << Case::NamesNoFile << "the signature names no file (its trusted comment has no \"file:\" field)";
    QTest::addRow("signature names two files") << Case::NamesTwoFiles << "the signature names more than one file";
}

void TestUpdateSignature::verify()
{
    QFETCH(Case, which);
    QFETCH(QString, reason);

    const TestKey key;
    const TestKey otherKey;
    const QString file = path(QStringLiteral("Setup.exe"));
    const QString signatureFile = UpdateSignatureFileName(file);
    const QString keyFile = path(QStringLiteral("update.pub"));
    QByteArray content = QByteArray("MZ installer ").repeated(1000);
    const QByteArray comment = "timestamp:1700000000\tfile:Setup.exe\thashed";
    writeFile(keyFile, minisign::encodePublicKey(key.publicKey));

    switch (which) {
    case Case::Good:
    case Case::Tampered:
    case Case::Truncated:
    case Case::Missing:
    case Case::FileMissing:
    case Case::KeyMalformed:
    case Case::KeyMissing: writeFile(signatureFile, key.sign(content, true, comment)); break;
    case Case::GoodLegacy:
        writeFile(signatureFile, key.sign(content, false, "timestamp:1700000000\tfile:Setup.exe"));
        break;
    case Case::GoodEmptyFile:
        content.clear();
        writeFile(signatureFile, key.sign(content, true, comment));
        break;
    case Case::GoodCrLf: writeFile(signatureFile, key.sign(content, true, comment).replace("\n", "\r\n")); break;
    case Case::GoodByteOrderMark:
        writeFile(signatureFile, "\xEF\xBB\xBF" + key.sign(content, true, comment));
        writeFile(keyFile, "\xEF\xBB\xBF" + minisign::encodePublicKey(key.publicKey));
        break;
    case Case::OtherKey: writeFile(signatureFile, otherKey.sign(content, true, comment)); break;
    case Case::SignatureOfOtherFile: writeFile(signatureFile, key.sign(content + "other", true, comment)); break;
    case Case::TrustedCommentAltered:
        writeFile(signatureFile, key.sign(content, true, comment).replace("file:Setup.exe", "file:Setup.EXE"));
        break;
    case Case::Garbage:
        writeFile(signatureFile, "untrusted comment: x\nnot base64 at all\ntrusted comment: x\nAAAA\n");
        break;
    case Case::UnknownAlgorithm: {
        // "EX" in place of "ED": base64 of the first two bytes changes.
        QByteArray text = key.sign(content, true, comment);
        QList<QByteArray> lines = text.split('\n');
        QByteArray raw = QByteArray::fromBase64(lines[1]);
        raw[1] = 'X';
        lines[1] = raw.toBase64();
        writeFile(signatureFile, lines.join('\n'));
        break;
    }
    case Case::NoTrustedCommentLine:
        writeFile(signatureFile, key.sign(content, true, comment).replace("trusted comment: timestamp", "timestamp"));
        break;
    case Case::NameInOtherCase:
        writeFile(signatureFile, key.sign(content, true, "timestamp:1700000000\tFILE:SETUP.EXE\thashed"));
        break;
    case Case::NamesAnotherFile:
        writeFile(signatureFile, key.sign(content, true, "timestamp:1700000000\tfile:Setup.exe.old\thashed"));
        break;
    case Case::NamesNoFile:
        // A field that merely ends in "file:" names nothing.
        writeFile(signatureFile, key.sign(content, true, "timestamp:1700000000\tprofile:Setup.exe\thashed"));
        break;
    case Case::NamesTwoFiles:
        writeFile(signatureFile,
                  key.sign(content, true, "timestamp:1700000000\tfile:Setup.exe\tfile:UPIT.BAT\thashed"));
        break;
    case Case::LegacyTooLarge:
        content = QByteArray(int(minisign::LegacySignatureMaxBytes) + 1, 'x');
        writeFile(signatureFile, key.sign(content, false, "timestamp:1700000000\tfile:Setup.exe"));
        break;
    }

    switch (which) {
    case Case::Missing:
        QFile::remove(signatureFile);
        writeFile(file, content);
        break;
    case Case::Tampered:
        content[5000] = char(content[5000] ^ 1);
        writeFile(file, content);
        break;
    case Case::Truncated: writeFile(file, content.left(content.size() - 1)); break;
    case Case::FileMissing: break;
    case Case::KeyMalformed:
        writeFile(file, content);
        writeFile(keyFile, "untrusted comment: minisign public key\nRWQ=\n");
        break;
    case Case::KeyMissing:
        writeFile(file, content);
        QFile::remove(keyFile);
        break;
    default: writeFile(file, content); break;
    }

    QString why = QStringLiteral("(not set)");
    QString trusted;
    const bool ok = VerifyUpdateSignature(file, signatureFile, keyFile, &why, &trusted);
    if (reason.isEmpty()) {
        QVERIFY2(ok, qPrintable(why));
        QVERIFY(trusted.startsWith(QStringLiteral("timestamp:1700000000\tfile:Setup.exe"), Qt::CaseInsensitive));
    } else {
        QVERIFY(!ok);
        QVERIFY2(why.contains(reason), qPrintable(why));
    }
}

void TestUpdateSignature::largeFileIsHashedInChunks()
{
    // Larger than the legacy limit and than one read chunk, with a change
    // near its end: only a hash over the whole file catches it.
    const TestKey key;
    const QString file = path(QStringLiteral("big.exe"));
    QByteArray content(int(minisign::LegacySignatureMaxBytes) * 2 + 12345, '\0');
    for (qsizetype i = 0; i < content.size(); i += 4093)
        content[i] = char(i % 251);
    writeFile(file, content);
    writeFile(path(QStringLiteral("update.pub")), minisign::encodePublicKey(key.publicKey));
    writeFile(file + QStringLiteral(".minisig"), key.sign(content, true, "big\tfile:big.exe"));
    QString why;
    QVERIFY2(VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), path(QStringLiteral("update.pub")), &why),
             qPrintable(why));

    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(content.size() - 2));
    QVERIFY(f.putChar('!'));
    f.close();
    QVERIFY(!VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), path(QStringLiteral("update.pub")), &why));
    QVERIFY2(why.startsWith(QStringLiteral("bad signature")), qPrintable(why));
}

void TestUpdateSignature::keygenMakesAnOwnerOnlyKeyAndNeverOverwrites()
{
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("keys/publisher.key"));
    RunResult r = admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY2(r.out.contains(QStringLiteral("\"update.pub\"")), qPrintable(r.out));
    QVERIFY(r.out.contains(QFileInfo(secret).absoluteFilePath()));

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
    QVERIFY(readFile(pub).startsWith("untrusted comment: minisign public key " +
                                     minisign::keyIdText(key.keyId).toLatin1()));

    // Neither file is replaced, whichever of the two is in the way.
    const QByteArray pubBefore = readFile(pub);
    const QByteArray secretBefore = readFile(secret);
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

void TestUpdateSignature::keygenDefaultSecretKeyPlace()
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
    process.start(QStringLiteral(MARLOWEN_ADMIN_EXE), {QStringLiteral("sign"), QStringLiteral("a.exe")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QString why;
    QVERIFY2(VerifyUpdateSignature(path(QStringLiteral("a.exe")), path(QStringLiteral("a.exe.minisig")),
                                   path(QStringLiteral("update.pub")), &why),
             qPrintable(why));
}

void TestUpdateSignature::signSeveralFilesAndTrustedComment()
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
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("absent.exe")));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("absent.exe.minisig"))));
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
    QCOMPARE(trusted, QStringLiteral("release 5.12 patch 3\tfile:UPIT.BAT"));
    // One that names a file itself would name it for every file signed.
    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, QStringLiteral("-t"),
               QStringLiteral("release 5.12\tFile:UPIT.BAT"), path(QStringLiteral("UPIT.BAT"))});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(QStringLiteral("\"file:\"")), qPrintable(r.err));
}

void TestUpdateSignature::signRefusesADamagedSecretKey()
{
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("publisher.key"));
    QCOMPARE(admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret}).exitCode, 0);
    QList<QByteArray> lines = readFile(secret).split('\n');
    QByteArray raw = QByteArray::fromBase64(lines[1]);
    raw[54 + 8 + 3] = char(raw[54 + 8 + 3] ^ 0x40); // a byte of the secret key itself
    lines[1] = raw.toBase64();
    QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    writeFile(secret, lines.join('\n'));
    writeFile(path(QStringLiteral("a.exe")), "a");
    const RunResult r = admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, path(QStringLiteral("a.exe"))});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("damaged")), qPrintable(r.err));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("a.exe.minisig"))));
}

void TestUpdateSignature::minisignSignaturesVerifyHere()
{
    requireMinisign();
    const QString pub = path(QStringLiteral("minisign.pub"));
    const QString secret = path(QStringLiteral("minisign.key"));
    RunResult r = run(m_minisign, {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), pub,
                                   QStringLiteral("-s"), secret});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    const QString file = path(QStringLiteral("20240101 001 Fix.exe"));
    writeFile(file, QByteArray("installer").repeated(5000));

    // Pre-hashed (minisign's default) and legacy.
    for (const bool legacy : {false, true}) {
        QStringList args = {QStringLiteral("-S"), QStringLiteral("-s"), secret, QStringLiteral("-m"), file};
        if (legacy)
            args << QStringLiteral("-l");
        r = run(m_minisign, args);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QString why;
        QString trusted;
        QVERIFY2(VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), pub, &why, &trusted), qPrintable(why));
        QVERIFY(trusted.contains(QStringLiteral("file:20240101 001 Fix.exe")));
        minisign::Signature signature;
        QVERIFY(minisign::readSignature(file + QStringLiteral(".minisig"), &signature, &why));
        QCOMPARE(signature.prehashed, !legacy);
    }

    writeFile(file, QByteArray("installer").repeated(5000) + "!");
    QString why;
    QVERIFY(!VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), pub, &why));
    QVERIFY(why.startsWith(QStringLiteral("bad signature")));
}

void TestUpdateSignature::adminSignaturesVerifyWithMinisign()
{
    requireMinisign();
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("publisher.key"));
    QCOMPARE(admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret}).exitCode, 0);
    const QString file = path(QStringLiteral("512_04.ZIP"));
    writeFile(file, QByteArray("PK archive").repeated(3000));
    RunResult r = admin({QStringLiteral("sign"), QStringLiteral("-s"), secret, file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));

    r = run(m_minisign, {QStringLiteral("-V"), QStringLiteral("-p"), pub, QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
    QVERIFY(r.out.contains(QStringLiteral("file:512_04.ZIP")));

    // minisign itself turns the tampered file down too.
    writeFile(file, QByteArray("PK archive").repeated(3000) + "x");
    r = run(m_minisign, {QStringLiteral("-V"), QStringLiteral("-p"), pub, QStringLiteral("-m"), file});
    QCOMPARE(r.exitCode, 1);
}

void TestUpdateSignature::adminKeysSignWithMinisign()
{
    requireMinisign();
    const QString pub = path(QStringLiteral("update.pub"));
    const QString secret = path(QStringLiteral("publisher.key"));
    QCOMPARE(admin({QStringLiteral("keygen"), QStringLiteral("-p"), pub, QStringLiteral("-s"), secret}).exitCode, 0);
    const QString file = path(QStringLiteral("UPGRADE.CTL"));
    writeFile(file, "control");
    RunResult r = run(m_minisign, {QStringLiteral("-S"), QStringLiteral("-s"), secret, QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
    QString why;
    QVERIFY2(VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), pub, &why), qPrintable(why));
    r = run(m_minisign, {QStringLiteral("-V"), QStringLiteral("-p"), pub, QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
}

void TestUpdateSignature::minisignKeysSignWithAdmin()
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
    unsigned char raw[158] = {};
    std::memcpy(raw, "EdScB2", 6);
    randombytes_buf(raw + 6, 32);
    const quint64 opslimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
    const quint64 memlimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
    for (int i = 0; i < 8; ++i) {
        raw[38 + i] = static_cast<unsigned char>(opslimit >> (8 * i));
        raw[46 + i] = static_cast<unsigned char>(memlimit >> (8 * i));
    }
    std::memcpy(raw + 54, key.publicKey.keyId.data(), 8);
    std::memcpy(raw + 62, key.sk, 64);
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, raw, 2);
    crypto_generichash_update(&state, raw + 54, 8 + 64);
    crypto_generichash_final(&state, raw + 126, 32);
    unsigned char stream[104];
    QCOMPARE(crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.constData(),
                                                std::size_t(password.size()), raw + 6, opslimit, memlimit),
             0);
    for (int i = 0; i < 104; ++i)
        raw[54 + i] ^= stream[i];
    writeFile(path(QStringLiteral("e.key")), "untrusted comment: minisign encrypted secret key\n" +
                                                 QByteArray(reinterpret_cast<const char*>(raw), sizeof raw).toBase64() +
                                                 '\n');
    writeFile(path(QStringLiteral("e.pub")), minisign::encodePublicKey(key.publicKey));

    r = run(m_minisign,
            {QStringLiteral("-S"), QStringLiteral("-s"), path(QStringLiteral("e.key")), QStringLiteral("-m"), file},
            password + '\n');
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
    QString why;
    QVERIFY2(VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), path(QStringLiteral("e.pub")), &why),
             qPrintable(why));
    QFile::remove(file + QStringLiteral(".minisig"));

    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), path(QStringLiteral("e.key")), file}, "wrong horse\n");
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("wrong password")), qPrintable(r.err));
    QVERIFY(!QFileInfo::exists(file + QStringLiteral(".minisig")));
    r = admin({QStringLiteral("sign"), QStringLiteral("-s"), path(QStringLiteral("e.key")), file}, password + '\n');
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    r = run(m_minisign,
            {QStringLiteral("-V"), QStringLiteral("-p"), path(QStringLiteral("e.pub")), QStringLiteral("-m"), file});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err + r.out));
}

QTEST_GUILESS_MAIN(TestUpdateSignature)
#include "tst_update_signature.moc"
