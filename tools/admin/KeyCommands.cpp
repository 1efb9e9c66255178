// keygen and sign: minisign key pairs and pre-hashed signatures.
//
// Secret key file (minisign's): an "untrusted comment:" line, then base64 of
//   "Ed" | kdf "\0\0" (none) or "Sc" (scrypt) | checksum "B2" | salt (32) |
//   opslimit (8, LE) | memlimit (8, LE) | key id (8) | Ed25519 secret key (64) |
//   BLAKE2b-256 of "Ed" + key id + secret key (32)
// With "Sc" the last three parts are encrypted by XOR with an scrypt stream
// of the password. keygen writes the unencrypted form (as `minisign -G -W`
// does, but with its checksum filled in); sign reads both.

#include "AdminCommands.h"
#include "UpdateSignature.h"
#include "os/Console.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Generates minisign-compatible Ed25519 key pairs and signs files with pre-hashed signatures,
// keeping secret bytes in buffers that are zeroed when they leave scope. RunKeygen makes a key and
// a random key id, encodes the secret with encodeSecretKey and writes both files through
// writeNewFile, which refuses to replace anything. RunSign loads the secret with loadSecretKey,
// which decodes it, decrypts it with a password from readPassword when needed, and checks it
// twice. It then signs each file's digest, writes the signature to the path
// UpdateSignatureFileName gives, and reads it back to verify it. minisign::initialize must succeed
// before any key material is made or read.
constexpr std::size_t secretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// 2+2+2+32+8+8 = 54 is where the key id starts, so the secret key begins at 62 and the checksum at
// 126.
constexpr std::size_t keyIdOffset = 2 + 2 + 2 + 32 + 8 + 8;
// 8+64+32 = 104 bytes: key id, secret key and checksum, which is exactly the tail from
// keyIdOffset, since 54+104 = 158 = secretKeyBytes.
constexpr std::size_t encryptedPartBytes = 8 + 64 + 32;

// The secret key in memory; wiped when it goes.
struct SecretKey {
    minisign::KeyId keyId{};
    // libsodium's Ed25519 form: the 32-byte seed followed by the 32-byte public key.
    unsigned char sk[crypto_sign_SECRETKEYBYTES]{};

    SecretKey() = default;
    // Not copyable, so the secret bytes live in one place only and the destructor's wipe covers
    // them.
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey() { sodium_memzero(sk, sizeof sk); }

    // Copies bytes 32..63 of sk, the public half libsodium stores there, instead of recomputing
    // it; loadSecretKey checks those bytes against the seed before a loaded key is used.
    minisign::PublicKey publicKey() const
    {
        minisign::PublicKey key;
        key.keyId = keyId;
        std::memcpy(key.key.data(), sk + 32, 32);
        return key;
    }
};

// Wipes a buffer of secret bytes when it goes out of scope.
class Wiped final {
public:
    // Holds only a pointer and size: the buffer must outlive the guard, so the guard is declared
    // after its buffer and is destroyed first.
    Wiped(void* data, std::size_t size) : m_data(data), m_size(size) {}
    ~Wiped() { sodium_memzero(m_data, m_size); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    void* m_data;
    std::size_t m_size;
};

// Unkeyed BLAKE2b with 32-byte output over "Ed", the 8-byte key id and all 64 secret key bytes;
// out needs room for 32 bytes. encodeSecretKey and loadSecretKey both use it, so the stored and
// recomputed values agree only for the same id and key.
void checksum(const minisign::KeyId& keyId, const unsigned char* sk, unsigned char out[32])
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
    crypto_generichash_update(&state, keyId.data(), keyId.size());
    crypto_generichash_update(&state, sk, crypto_sign_SECRETKEYBYTES);
    crypto_generichash_final(&state, out, 32);
}

// Shifts bytes in from the last down to the first, so bytes 00 01 00 00 00 00 00 00 give 256.
quint64 loadLittleEndian64(const unsigned char* p)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

QString defaultSecretKeyPath()
{
    // Where minisign looks too, so that both tools share one key.
    const QByteArray configDir = qgetenv("MINISIGN_CONFIG_DIR");
    // A set but empty MINISIGN_CONFIG_DIR counts as unset and falls back to the home folder.
    if (!configDir.isEmpty())
        return QString::fromLocal8Bit(configDir) + QStringLiteral("/minisign.key");
    return QDir::homePath() + QStringLiteral("/.minisign/minisign.key");
}

// Reads the password of an encrypted key from the terminal (without echo) or
// from standard input.
std::string readPassword()
{
    std::string password;
    // The prompt goes to stderr, and only when input comes from a terminal, so a password piped on
    // stdin produces no extra output.
    const sys::QuietInput quiet;
    if (quiet.fromTerminal()) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    }
    int c = 0;
    // Reads up to the first newline or end of input; empty input gives an empty password, which
    // still goes to scrypt and is then judged by the checksum.
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        password.push_back(static_cast<char>(c));
    // Drops a trailing carriage return so a password sent with CRLF line endings still matches.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // Ends the prompt line, since the newline typed after the password was not echoed.
    if (quiet.fromTerminal())
        std::fputs("\n", stderr);
    return password;
}

// On failure reason is set and key may hold partial bytes, which its destructor wipes.
bool loadSecretKey(const QString& path, SecretKey* key, QString* reason)
{
    QByteArray text;
    if (!minisign::readSmallFile(path, &text, reason))
        return false;
    // The file text holds the base64 secret key, so it is wiped as well, on the early returns too.
    Wiped wipeText(text.data(), std::size_t(text.size()));
    const QList<QByteArray> lines = text.split('\n');
    unsigned char raw[secretKeyBytes];
    Wiped wipeRaw(raw, sizeof raw);
    std::size_t length = 0;
    // The first line must be the untrusted comment and the second the base64 body; trimming
    // removes a trailing carriage return or spaces.
    const QByteArray encoded = lines.size() >= 2 ? lines.at(1).trimmed() : QByteArray();
    // Decoding must give exactly 158 bytes: sodium_base642bin fails when the text would overflow
    // raw, and the length test refuses shorter bodies.
    if (lines.size() < 2 || !lines.at(0).startsWith("untrusted comment: ") ||
        sodium_base642bin(raw, sizeof raw, encoded.constData(), std::size_t(encoded.size()), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof raw) {
        *reason = QStringLiteral("%1 is not a minisign secret key").arg(path);
        return false;
    }
    // Bytes 0-1 name the signature algorithm and bytes 4-5 the checksum algorithm; only Ed25519
    // and BLAKE2b are handled.
    if (std::memcmp(raw, "Ed", 2) != 0 || std::memcmp(raw + 4, "B2", 2) != 0) {
        *reason = QStringLiteral("%1: unsupported key or checksum algorithm").arg(path);
        return false;
    }
    // Bytes 2-3 name the KDF: "Sc" means the tail is encrypted, two zero bytes mean it is plain,
    // and anything else is refused.
    const bool encrypted = std::memcmp(raw + 2, "Sc", 2) == 0;
    if (!encrypted && std::memcmp(raw + 2, "\0\0", 2) != 0) {
        *reason = QStringLiteral("%1: unsupported key derivation function").arg(path);
        return false;
    }
    if (encrypted) {
        // The limits follow the 32-byte salt at offset 6, so opslimit sits at 38 and memlimit at
        // 46.
        const quint64 opslimit = loadLittleEndian64(raw + 38);
        const quint64 memlimit = loadLittleEndian64(raw + 46);
        // Caps the scrypt cost taken from the file at 2^32 operations and 4 GiB of memory before
        // any password is asked for, so a damaged file cannot demand unbounded time or memory.
        if (opslimit > (quint64(1) << 32) || memlimit > (quint64(4) << 30)) {
            *reason = QStringLiteral("%1: unreasonable key derivation parameters").arg(path);
            return false;
        }
        // Asked for only when the key is encrypted; the copy is wiped right after derivation,
        // whether derivation succeeded or not.
        std::string password = readPassword();
        unsigned char stream[encryptedPartBytes];
        Wiped wipeStream(stream, sizeof stream);
        // Derives 104 bytes of keystream from the password and the salt, one byte for each byte of
        // the encrypted tail.
        const int derived = crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(), password.size(),
                                                               raw + 6, static_cast<unsigned long long>(opslimit),
                                                               static_cast<std::size_t>(memlimit));
        sodium_memzero(password.data(), password.size());
        if (derived != 0) {
            *reason = QStringLiteral("%1: the key cannot be decrypted (out of memory?)").arg(path);
            return false;
        }
        // Decrypts in place: raw[54..157] ^= stream[0..103]. A wrong password leaves garbage here,
        // which the checksum below catches.
        for (std::size_t i = 0; i < sizeof stream; ++i)
            raw[keyIdOffset + i] ^= stream[i];
    }
    // From the now plain bytes: the id at 54, the secret at 62 and the stored checksum at 126.
    std::memcpy(key->keyId.data(), raw + keyIdOffset, 8);
    std::memcpy(key->sk, raw + keyIdOffset + 8, sizeof key->sk);
    const unsigned char* stored = raw + keyIdOffset + 8 + 64;
    unsigned char computed[32];
    checksum(key->keyId, key->sk, computed);
    // minisign -W leaves the checksum of an unencrypted key empty.
    static const unsigned char empty[32] = {};
    // Only an unencrypted key may skip the comparison when its stored checksum is empty; for an
    // encrypted key the checksum is the only test of the password.
    const bool unchecked = !encrypted && std::memcmp(stored, empty, 32) == 0;
    // sodium_memcmp compares in constant time; the message depends on whether a password was
    // involved.
    if (!unchecked && sodium_memcmp(stored, computed, 32) != 0) {
        *reason = encrypted ? QStringLiteral("%1: wrong password for that key").arg(path)
                            : QStringLiteral("%1: the secret key is damaged (checksum mismatch)").arg(path);
        return false;
    }
    // The secret key carries its public half: both must belong together.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char rebuilt[crypto_sign_SECRETKEYBYTES];
    Wiped wipeRebuilt(rebuilt, sizeof rebuilt);
    // Rebuilds the pair from the first 32 bytes of sk, the seed, and compares the result with
    // bytes 32..63, so a key whose checksum was skipped is still checked.
    crypto_sign_seed_keypair(pk, rebuilt, key->sk);
    if (std::memcmp(pk, key->sk + 32, sizeof pk) != 0) {
        *reason = QStringLiteral("%1: the secret key is damaged").arg(path);
        return false;
    }
    return true;
}

// The returned text holds the base64 secret, so the caller must wipe it.
QByteArray encodeSecretKey(const SecretKey& key)
{
    // Zero-initialised, so the KDF bytes, salt and limits stay zero without being written.
    unsigned char raw[secretKeyBytes] = {};
    Wiped wipeRaw(raw, sizeof raw);
    std::memcpy(raw, "Ed", 2);
    // kdf "\0\0": not encrypted; salt and limits stay zero.
    std::memcpy(raw + 4, "B2", 2);
    std::memcpy(raw + keyIdOffset, key.keyId.data(), 8);
    std::memcpy(raw + keyIdOffset + 8, key.sk, sizeof key.sk);
    checksum(key.keyId, key.sk, raw + keyIdOffset + 8 + 64);
    // ENCODED_LEN includes the terminating NUL, so QByteArray(text.data()) below stops at the end
    // of the base64 text.
    std::vector<char> text(sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_ORIGINAL));
    Wiped wipeText(text.data(), text.size());
    sodium_bin2base64(text.data(), text.size(), raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    return QByteArrayLiteral("untrusted comment: minisign secret key (unencrypted)\n") + QByteArray(text.data()) + '\n';
}

bool writeNewFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions, QString* reason)
{
    QFile file(path);
    // NewOnly makes open fail when anything already exists at path, so this never replaces a file;
    // the permissions are applied as the file is created.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions)) {
        *reason = QStringLiteral("%1 cannot be created (%2)").arg(path, file.errorString());
        return false;
    }
    // After a short write or a failed flush the partial file is removed, so a later run does not
    // find a half-written key and refuse to start.
    if (file.write(content) != content.size() || !file.flush()) {
        *reason = QStringLiteral("%1 cannot be written (%2)").arg(path, file.errorString());
        file.close();
        QFile::remove(path);
        return false;
    }
    file.close();
    return true;
}

bool existsAtAll(const QString& path)
{
    const QFileInfo info(path);
    // QFileInfo::exists follows symlinks and reports false for a dangling one; isSymLink makes
    // such a link count as taken too.
    return info.exists() || info.isSymLink();
}

} // namespace

int RunKeygen(const QStringList& args)
{
    QString publicPath = QStringLiteral("update.pub");
    QString secretPath = defaultSecretKeyPath();
    // Each option needs a non-empty value and a repeated option keeps its last value; a help
    // option anywhere shows the usage, and any other argument is a usage error.
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (IsHelpOption(arg))
            return ShowUsage(KeygenUsage);
        if ((arg == QLatin1String("-p") || arg == QLatin1String("-s")) && i + 1 < args.size() &&
            !args.at(i + 1).isEmpty()) {
            (arg == QLatin1String("-p") ? publicPath : secretPath) = args.at(++i);
        } else {
            return UsageError(KeygenUsage);
        }
    }
    if (!minisign::initialize()) {
        PrintError(QStringLiteral("marlowen-admin: the signature library cannot be started"));
        return 1;
    }
    // A key pair is never overwritten: signatures made with it would stop verifying.
    for (const QString& path : {secretPath, publicPath}) {
        if (existsAtAll(path)) {
            PrintError(QStringLiteral("marlowen-admin: %1 already exists; no key pair was made").arg(path));
            return 1;
        }
    }
    const QFileInfo secretInfo(secretPath);
    QDir secretDir = secretInfo.absoluteDir();
    if (!secretDir.exists()) {
        // Creates missing parents with default permissions, then the key folder itself as
        // owner-only (0700); mkdir fails if the parents are still missing. A folder that already
        // exists keeps its permissions.
        QDir().mkpath(QFileInfo(secretDir.absolutePath()).absolutePath());
        if (!QDir().mkdir(secretDir.absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
            PrintError(QStringLiteral("marlowen-admin: the folder %1 cannot be created").arg(secretDir.absolutePath()));
            return 1;
        }
    }

    // Wipes sk on every return path when it goes out of scope.
    SecretKey secret;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // Fills sk with the 32-byte seed followed by the public key.
    crypto_sign_keypair(pk, secret.sk);
    // The key id is 8 random bytes, not derived from the key; signatures carry it to name their
    // key.
    randombytes_buf(secret.keyId.data(), secret.keyId.size());
    const minisign::PublicKey publicKey = secret.publicKey();

    QByteArray secretText = encodeSecretKey(secret);
    Wiped wipeSecretText(secretText.data(), std::size_t(secretText.size()));
    QString reason;
    // The secret is written first, readable and writable by its owner only (0600).
    if (!writeNewFile(secretPath, secretText, QFileDevice::ReadOwner | QFileDevice::WriteOwner, &reason)) {
        PrintError(QStringLiteral("marlowen-admin: ") + reason);
        return 1;
    }
    // The public key may be read by everyone (0644).
    if (!writeNewFile(publicPath, minisign::encodePublicKey(publicKey),
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                          QFileDevice::ReadOther,
                      &reason)) {
        // Removing the secret keeps the pair all-or-nothing; otherwise the existence check would
        // refuse every later run while no public key exists.
        QFile::remove(secretPath);
        PrintError(QStringLiteral("marlowen-admin: ") + reason);
        return 1;
    }
    PrintOut(QStringLiteral("Key id %1").arg(minisign::keyIdText(publicKey.keyId)));
    PrintOut(QStringLiteral("Secret key: %1 (not encrypted, readable by its owner only; keep it secret and "
                            "keep a copy in a safe place)")
                 .arg(QFileInfo(secretPath).absoluteFilePath()));
    PrintOut(QStringLiteral("Public key: %1").arg(QFileInfo(publicPath).absoluteFilePath()));
    PrintOut(QStringLiteral("Install the public key beside the marlowen program, in the same folder, under "
                            "the name \"update.pub\". From then on every file the program runs must come "
                            "with a signature made with this key (marlowen-admin sign FILE...)."));
    return 0;
}

int RunSign(const QStringList& args)
{
    QString secretPath = defaultSecretKeyPath();
    QString trustedComment;
    bool trustedCommentGiven = false;
    QStringList files;
    bool optionsEnded = false;
    // Options only count before "--"; after it every argument, even one starting with "-", is a
    // file. A lone "-" is a file too, and -t accepts an empty comment.
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (!optionsEnded && IsHelpOption(arg)) {
            return ShowUsage(SignUsage);
        } else if (!optionsEnded && arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && arg == QLatin1String("-s") && i + 1 < args.size() && !args.at(i + 1).isEmpty()) {
            secretPath = args.at(++i);
        } else if (!optionsEnded && arg == QLatin1String("-t") && i + 1 < args.size()) {
            trustedComment = args.at(++i);
            trustedCommentGiven = true;
        } else if (!optionsEnded && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            return UsageError(SignUsage);
        } else {
            files << arg;
        }
    }
    if (files.isEmpty())
        return UsageError(SignUsage);
    // The limit is counted in UTF-8 bytes, and a line break anywhere is refused.
    if (trustedCommentGiven && (trustedComment.contains(QLatin1Char('\n')) ||
                                trustedComment.contains(QLatin1Char('\r')) || trustedComment.toUtf8().size() > 8000)) {
        PrintError(QStringLiteral("marlowen-admin: the trusted comment must be one line of at most 8000 bytes"));
        return UsageError(SignUsage);
    }
    // Every signature names the file it was made for; the program refuses it
    // for any other name. A custom comment gets that field added.
    if (trustedCommentGiven) {
        // Fields are tab-separated; a "file:" field in any letter case, such as "FILE:x", would
        // clash with the field appended for each file.
        for (const QString& field : trustedComment.split(QLatin1Char('\t'))) {
            if (field.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
                PrintError(QStringLiteral("marlowen-admin: the trusted comment must not hold a \"file:\" field; "
                                          "\"file:<name>\" is added for each file signed"));
                return UsageError(SignUsage);
            }
        }
    }
    if (!minisign::initialize()) {
        PrintError(QStringLiteral("marlowen-admin: the signature library cannot be started"));
        return 1;
    }
    SecretKey secret;
    QString reason;
    // The key is loaded, and any password asked for, once for all files.
    if (!loadSecretKey(secretPath, &secret, &reason)) {
        PrintError(QStringLiteral("marlowen-admin: ") + reason);
        return 1;
    }
    const minisign::PublicKey publicKey = secret.publicKey();
    int status = 0;
    // A failing file sets status to 1, but signing goes on with the rest, so the exit status is 1
    // if any file failed.
    for (const QString& file : files) {
        // The base name goes into the one-line trusted comment, so a line break in it is refused;
        // only the base name counts, not the folder.
        if (QFileInfo(file).fileName().contains(QLatin1Char('\n')) ||
            QFileInfo(file).fileName().contains(QLatin1Char('\r'))) {
            PrintError(QStringLiteral("marlowen-admin: %1: a file name with a line break cannot be signed").arg(file));
            status = 1;
            continue;
        }
        minisign::Digest digest{};
        if (!minisign::hashFile(file, &digest, &reason)) {
            PrintError(QStringLiteral("marlowen-admin: %1: %2").arg(file, reason));
            status = 1;
            continue;
        }
        minisign::Signature signature;
        signature.prehashed = true;
        signature.keyId = secret.keyId;
        // Pre-hashed mode: Ed25519 signs the digest from hashFile rather than the file's bytes.
        crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(), secret.sk);
        // For app.exe with -t "build 7" this gives "build 7\tfile:app.exe"; without -t it gives
        // "timestamp:<seconds since the epoch>\tfile:app.exe\thashed".
        signature.trustedComment =
            trustedCommentGiven ? (trustedComment + QStringLiteral("\tfile:") + QFileInfo(file).fileName()).toUtf8()
                                : QStringLiteral("timestamp:%1\tfile:%2\thashed")
                                      .arg(QDateTime::currentSecsSinceEpoch())
                                      .arg(QFileInfo(file).fileName())
                                      .toUtf8();
        // The global signature covers the 64 signature bytes followed by the trusted comment,
        // binding the comment, and with it the file name, to this signature.
        QByteArray signedComment(reinterpret_cast<const char*>(signature.signature.data()), 64);
        signedComment += signature.trustedComment;
        crypto_sign_detached(signature.globalSignature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(signedComment.constData()),
                             static_cast<unsigned long long>(signedComment.size()), secret.sk);

        const QString signatureFile = UpdateSignatureFileName(file);
        // QSaveFile writes to a temporary file that commit() moves over the target, so a failed
        // write leaves any earlier signature file in place.
        QSaveFile out(signatureFile);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(minisign::encodeSignature(signature, QStringLiteral("signature from marlowen-admin"))) < 0 ||
            !out.commit()) {
            PrintError(
                QStringLiteral("marlowen-admin: %1 cannot be written (%2)").arg(signatureFile, out.errorString()));
            status = 1;
            continue;
        }
        // Read back what was written, as the program will.
        minisign::Signature written;
        // Parses the file again, verifies it against the public half of the loaded key, and checks
        // that the trusted comment names this file.
        if (!minisign::readSignature(signatureFile, &written, &reason) ||
            !minisign::verifyFile(file, written, publicKey, &reason) ||
            !TrustedCommentNamesFile(written.trustedComment, QFileInfo(file).fileName(), &reason)) {
            PrintError(QStringLiteral("marlowen-admin: %1: the new signature does not verify: %2").arg(file, reason));
            status = 1;
            continue;
        }
        PrintOut(QStringLiteral("Signed %1 -> %2").arg(file, signatureFile));
    }
    return status;
}
