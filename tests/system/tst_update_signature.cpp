// Signatures of update files: verification against update.pub, of
// signatures made here and by the real minisign tool. marlowen-admin's key
// and sign commands are tested with the tools (tst_admin_keys).

#include "TestSupport.h"
#include "UpdateSignature.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

namespace {

// Result of one run of an external program; exitCode stays -1 when the program did not start or
// did not end normally.
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs program with env and feeds input on standard input, then closes that channel so a reader
// sees end of input, and waits up to two minutes; both outputs are decoded with the local 8-bit
// encoding.
RunResult run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    // Ten seconds to start, else a default RunResult with exit code -1.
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

// Writes content to path, replacing what was there; a failed open or a short write is recorded as
// a failure of the running test.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

// A key pair made here with libsodium, so that the checks below do not
// depend on the signing side under test.
struct TestKey {
    // The public half carries a random key id; sk is the libsodium Ed25519 secret key that signs.
    minisign::PublicKey publicKey;
    unsigned char sk[crypto_sign_SECRETKEYBYTES]{};

    // crypto_sign_keypair fills the public key bytes and sk, and the key id is random, so two
    // TestKeys differ in id as well as key, which the OtherKey case relies on.
    TestKey()
    {
        crypto_sign_keypair(publicKey.key.data(), sk);
        randombytes_buf(publicKey.keyId.data(), publicKey.keyId.size());
    }

    // Builds a signature in minisign's layout: the file signature covers the raw content, or its
    // 64-byte BLAKE2b hash when prehashed. The global signature then covers those 64 signature
    // bytes followed by the trusted comment, so altering only the comment breaks only the second.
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
        // Exactly the 64 signature bytes, then the comment with no separator.
        QByteArray signedComment(reinterpret_cast<const char*>(signature.signature.data()), 64);
        signedComment += trustedComment;
        crypto_sign_detached(signature.globalSignature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(signedComment.constData()),
                             static_cast<unsigned long long>(signedComment.size()), sk);
        // This text becomes the untrusted comment line, which neither signature covers.
        return minisign::encodeSignature(signature, QStringLiteral("signature from the test key"));
    }
};

// One value per row of verify_data, selecting which signature, file and key verify() sets up.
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

// Lets Case serve as the type of a QTest data column.
Q_DECLARE_METATYPE(Case)

class TestUpdateSignature : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once, then init before each test function and each of its data
    // rows, so every case starts with a new empty folder.
    void initTestCase();
    void init();
    void names();
    void verify_data();
    void verify();
    void largeFileIsHashedInChunks();
    void minisignSignaturesVerifyHere();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    void requireMinisign();

    // Replaced in init for each run; QTemporaryDir removes its folder and the files in it when
    // destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Path of the minisign tool found on PATH, empty when it is not installed.
    QString m_minisign;
};

// If initialize fails, the failure here stops the whole class, since no verification could work.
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

// Called only by the test that needs the real tool; the macro decides between skipping and
// failing.
void TestUpdateSignature::requireMinisign()
{
    if (m_minisign.isEmpty())
        MARLOWEN_SKIP_OR_FAIL("the minisign tool is not installed (Debian package minisign)");
}

// Naming rules: the key lives in the given folder as update.pub, and a signature's name is the
// file's full path with .minisig added. Signing becomes required once update.pub exists, even when
// its content holds no readable key.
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
    // reason is matched as a substring of the message, so each row gives only the part that
    // identifies the failure.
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

// Each row writes update.pub for key, then a signature and the file in two switches. The second
// switch also breaks the file or key where the case asks. The test then checks the verdict, and on
// success the trusted comment.
void TestUpdateSignature::verify()
{
    QFETCH(Case, which);
    QFETCH(QString, reason);

    const TestKey key;
    const TestKey otherKey;
    const QString file = path(QStringLiteral("Setup.exe"));
    const QString signatureFile = UpdateSignatureFileName(file);
    const QString keyFile = path(QStringLiteral("update.pub"));
    // 13 bytes repeated 1000 times gives 13000 bytes, so index 5000, used by Tampered, lies
    // inside.
    QByteArray content = QByteArray("MZ installer ").repeated(1000);
    // Names Setup.exe as the signed file; hashed is only text here, since sign's argument decides
    // whether the content is prehashed.
    const QByteArray comment = "timestamp:1700000000\tfile:Setup.exe\thashed";
    writeFile(keyFile, minisign::encodePublicKey(key.publicKey));

    switch (which) {
    case Case::Good:
    case Case::Tampered:
    case Case::Truncated:
    case Case::Missing:
    case Case::FileMissing:
    case Case::KeyMalformed:
    // These rows share a good pre-hashed signature; what goes wrong for each is set up in the
    // second switch.
    case Case::KeyMissing: writeFile(signatureFile, key.sign(content, true, comment)); break;
    case Case::GoodLegacy:
        writeFile(signatureFile, key.sign(content, false, "timestamp:1700000000\tfile:Setup.exe"));
        break;
    case Case::GoodEmptyFile:
        content.clear();
        writeFile(signatureFile, key.sign(content, true, comment));
        break;
    // Only the line ends change, so every encoded value decodes as before.
    case Case::GoodCrLf: writeFile(signatureFile, key.sign(content, true, comment).replace("\n", "\r\n")); break;
    case Case::GoodByteOrderMark:
        // Both the signature and the key file start with the byte-order mark the row names.
        writeFile(signatureFile, "\xEF\xBB\xBF" + key.sign(content, true, comment));
        writeFile(keyFile, "\xEF\xBB\xBF" + minisign::encodePublicKey(key.publicKey));
        break;
    // otherKey has its own random key id, so the failure reported is the key id mismatch, not a
    // bad signature.
    case Case::OtherKey: writeFile(signatureFile, otherKey.sign(content, true, comment)); break;
    // The signed content has five bytes more than the file written, so the key id matches and only
    // the signature fails.
    case Case::SignatureOfOtherFile: writeFile(signatureFile, key.sign(content + "other", true, comment)); break;
    case Case::TrustedCommentAltered:
        // Alters the trusted comment line after signing, so the file signature still holds and
        // only the global signature fails.
        writeFile(signatureFile, key.sign(content, true, comment).replace("file:Setup.exe", "file:Setup.EXE"));
        break;
    case Case::Garbage:
        // Readable lines whose second is not base64, rejected as malformed before any key is used.
        writeFile(signatureFile, "untrusted comment: x\nnot base64 at all\ntrusted comment: x\nAAAA\n");
        break;
    case Case::UnknownAlgorithm: {
        // "EX" in place of "ED": base64 of the first two bytes changes.
        QByteArray text = key.sign(content, true, comment);
        // lines[1] is the base64 line after the untrusted comment; its first two decoded bytes
        // name the algorithm.
        QList<QByteArray> lines = text.split('\n');
        QByteArray raw = QByteArray::fromBase64(lines[1]);
        raw[1] = 'X';
        lines[1] = raw.toBase64();
        writeFile(signatureFile, lines.join('\n'));
        break;
    }
    case Case::NoTrustedCommentLine:
        // Drops the trusted comment: prefix, leaving the value on a line the reader does not
        // accept.
        writeFile(signatureFile, key.sign(content, true, comment).replace("trusted comment: timestamp", "timestamp"));
        break;
    case Case::NameInOtherCase:
        // Field name and file name both in capitals; the row expects success, so both are compared
        // ignoring letter case.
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
        // One byte over the legacy limit and signed without prehash: the signature itself is
        // valid, and the size alone rejects it.
        content = QByteArray(int(minisign::LegacySignatureMaxBytes) + 1, 'x');
        writeFile(signatureFile, key.sign(content, false, "timestamp:1700000000\tfile:Setup.exe"));
        break;
    }

    switch (which) {
    case Case::Missing:
        // Removed after being written, leaving a good file with no .minisig next to it.
        QFile::remove(signatureFile);
        writeFile(file, content);
        break;
    case Case::Tampered:
        // Flips the lowest bit of one byte in the middle; the size stays 13000.
        content[5000] = char(content[5000] ^ 1);
        writeFile(file, content);
        break;
    // One byte shorter than what was signed.
    case Case::Truncated: writeFile(file, content.left(content.size() - 1)); break;
    // The file is never written.
    case Case::FileMissing: break;
    case Case::KeyMalformed:
        writeFile(file, content);
        // The key file is replaced after signing with one whose key line is malformed, as the
        // row's reason expects.
        writeFile(keyFile, "untrusted comment: minisign public key\nRWQ=\n");
        break;
    case Case::KeyMissing:
        writeFile(file, content);
        QFile::remove(keyFile);
        break;
    default: writeFile(file, content); break;
    }

    // Preset so that a failure which sets no reason shows as (not set) rather than as an empty
    // message.
    QString why = QStringLiteral("(not set)");
    QString trusted;
    const bool ok = VerifyUpdateSignature(file, signatureFile, keyFile, &why, &trusted);
    if (reason.isEmpty()) {
        QVERIFY2(ok, qPrintable(why));
        // Case-insensitive so that the NameInOtherCase row, whose comment reads FILE:SETUP.EXE,
        // matches too.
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
    // Twice the legacy limit plus 12345 bytes of zeros, with every 4093rd byte set to its offset
    // modulo 251 so the data is not uniform.
    QByteArray content(int(minisign::LegacySignatureMaxBytes) * 2 + 12345, '\0');
    for (qsizetype i = 0; i < content.size(); i += 4093)
        content[i] = char(i % 251);
    writeFile(file, content);
    writeFile(path(QStringLiteral("update.pub")), minisign::encodePublicKey(key.publicKey));
    // The trusted comment names big.exe so the file-name check passes.
    writeFile(file + QStringLiteral(".minisig"), key.sign(content, true, "big\tfile:big.exe"));
    QString why;
    QVERIFY2(VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), path(QStringLiteral("update.pub")), &why),
             qPrintable(why));

    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadWrite));
    // Overwrites the second-to-last byte in place, so the size is unchanged and only content near
    // the end differs.
    QVERIFY(f.seek(content.size() - 2));
    QVERIFY(f.putChar('!'));
    f.close();
    QVERIFY(!VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), path(QStringLiteral("update.pub")), &why));
    QVERIFY2(why.startsWith(QStringLiteral("bad signature")), qPrintable(why));
}

// Generates a key pair with the real tool (-W for no password) and signs the same file twice,
// pre-hashed by default and legacy with -l. Each time it verifies the .minisig the tool writes
// next to the file and reads back its prehashed flag.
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
        // The tool's trusted comment names the file, spaces included, which is what the name check
        // needs.
        QVERIFY(trusted.contains(QStringLiteral("file:20240101 001 Fix.exe")));
        minisign::Signature signature;
        QVERIFY(minisign::readSignature(file + QStringLiteral(".minisig"), &signature, &why));
        QCOMPARE(signature.prehashed, !legacy);
    }

    // The .minisig left here is the legacy one from the loop's last pass; one appended byte breaks
    // it.
    writeFile(file, QByteArray("installer").repeated(5000) + "!");
    QString why;
    QVERIFY(!VerifyUpdateSignature(file, file + QStringLiteral(".minisig"), pub, &why));
    QVERIFY(why.startsWith(QStringLiteral("bad signature")));
}

// Starts the test class without a GUI application; the moc include is needed because a Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateSignature)
#include "tst_update_signature.moc"
