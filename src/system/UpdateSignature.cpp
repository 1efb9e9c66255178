/*
 * Reads and writes minisign key and signature files and checks files against them with libsodium.
 * A signature is Ed25519 over either a BLAKE2b digest of the file (pre-hashed) or the file's whole
 * content (legacy), plus a global signature over the signature bytes followed by the trusted
 * comment. Parsing and checking report a human-readable reason through an out-parameter instead of
 * raising. The update-level functions at the end chain several steps: loading the key, requiring
 * the signature file, parsing it, checking the file by path or by open descriptor, and requiring
 * that the trusted comment name exactly that file in a "file:" field.
 */
#include "UpdateSignature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cstring>
#include <functional>
#include <vector>

namespace minisign {

namespace {

const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");
// Pre-hashed files are read in 64 KiB chunks, so memory use does not grow with file size.
constexpr qint64 hashChunkBytes = 64 * 1024;

// The lines of a key or signature file; a byte-order mark that a Windows
// editor may have put in front is dropped.
QList<QByteArray> linesOf(const QByteArray& text)
{
    // Lines are split on LF only. A CR left at the end of a line is removed later by
    // lineWithoutEnd where the content matters.
    return (text.startsWith("\xEF\xBB\xBF") ? text.mid(3) : text).split('\n');
}

// A line without its line end (LF, CR LF).
QByteArray lineWithoutEnd(QByteArray line)
{
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    return line;
}

bool decodeBase64(const QByteArray& text, unsigned char* out, std::size_t expected)
{
    const QByteArray trimmed = text.trimmed();
    // The decoded data must come to exactly the expected length. A longer or shorter text, or an
    // empty one, is rejected, and the scratch buffer is zeroed on both paths before returning.
    std::vector<unsigned char> buffer(expected + 3);
    std::size_t length = 0;
    if (trimmed.isEmpty() ||
        sodium_base642bin(buffer.data(), buffer.size(), trimmed.constData(), std::size_t(trimmed.size()), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != expected) {
        sodium_memzero(buffer.data(), buffer.size());
        return false;
    }
    std::memcpy(out, buffer.data(), expected);
    sodium_memzero(buffer.data(), buffer.size());
    return true;
}

QByteArray encodeBase64(const unsigned char* data, std::size_t length)
{
    // The encoded-length macro includes the terminating NUL, so the QByteArray below stops at that
    // NUL and holds only the base64 text.
    std::vector<char> text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), data, length, sodium_base64_VARIANT_ORIGINAL);
    return QByteArray(text.data());
}

QString fileName(const QString& path)
{
    return QFileInfo(path).fileName();
}

} // namespace

bool initialize()
{
    return sodium_init() >= 0;
}

QString keyIdText(const KeyId& id)
{
    // minisign prints the id as a little-endian 64-bit number.
    QString text;
    // The id bytes are written in reverse order as two upper-case hex digits each. For example,
    // bytes 01 02 … 08 print as "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        text += QStringLiteral("%1").arg(*it, 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

bool readSmallFile(const QString& path, QByteArray* content, QString* reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("%1 cannot be read (%2)").arg(fileName(path), file.errorString());
        return false;
    }
    *content = file.read(MaxKeyOrSignatureFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        *reason = QStringLiteral("%1 cannot be read (%2)").arg(fileName(path), file.errorString());
        return false;
    }
    if (content->size() > MaxKeyOrSignatureFileBytes) {
        *reason = QStringLiteral("%1 is malformed (far too large)").arg(fileName(path));
        return false;
    }
    return true;
}

bool parsePublicKey(const QByteArray& text, PublicKey* key, QString* reason)
{
    const QList<QByteArray> lines = linesOf(text);
    if (lines.size() < 2 || !lines.at(0).startsWith(untrustedPrefix)) {
        *reason = QStringLiteral("not a minisign public key (an \"untrusted comment:\" line and a key line)");
        return false;
    }
    // The raw key is 42 bytes: a two-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519
    // key. Lines after the second are ignored.
    unsigned char raw[2 + 8 + 32];
    if (!decodeBase64(lineWithoutEnd(lines.at(1)), raw, sizeof raw)) {
        *reason = QStringLiteral("the key line is not a base64 minisign key");
        return false;
    }
    // Only the "Ed" tag is accepted for keys. The key and id are copied only after all checks
    // pass, so a failed parse leaves *key unchanged.
    if (std::memcmp(raw, "Ed", 2) != 0) {
        *reason = QStringLiteral("unsupported key algorithm");
        return false;
    }
    std::memcpy(key->keyId.data(), raw + 2, 8);
    std::memcpy(key->key.data(), raw + 10, 32);
    return true;
}

bool readPublicKey(const QString& path, PublicKey* key, QString* reason)
{
    QByteArray text;
    if (!readSmallFile(path, &text, reason))
        return false;
    QString why;
    if (!parsePublicKey(text, key, &why)) {
        *reason = QStringLiteral("%1 is malformed: %2").arg(fileName(path), why);
        return false;
    }
    return true;
}

QByteArray encodePublicKey(const PublicKey& key)
{
    unsigned char raw[2 + 8 + 32];
    std::memcpy(raw, "Ed", 2);
    std::memcpy(raw + 2, key.keyId.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    // Writes the same 42-byte layout under an untrusted comment that carries the key id in the
    // form keyIdText gives.
    return untrustedPrefix + "minisign public key " + keyIdText(key.keyId).toLatin1() + '\n' +
           encodeBase64(raw, sizeof raw) + '\n';
}

bool parseSignature(const QByteArray& text, Signature* signature, QString* reason)
{
    const QList<QByteArray> lines = linesOf(text);
    if (lines.size() < 4) {
        *reason = QStringLiteral("it has fewer than four lines");
        return false;
    }
    if (!lines.at(0).startsWith(untrustedPrefix)) {
        *reason = QStringLiteral("the first line is not an \"untrusted comment:\" line");
        return false;
    }
    // The raw signature is 74 bytes: a two-byte tag, an 8-byte key id and a 64-byte signature.
    unsigned char raw[2 + 8 + 64];
    if (!decodeBase64(lineWithoutEnd(lines.at(1)), raw, sizeof raw)) {
        *reason = QStringLiteral("the signature line is not a base64 minisign signature");
        return false;
    }
    // "ED" marks a signature over the file's digest and "Ed" a signature over its content; any
    // other tag is refused.
    if (std::memcmp(raw, "ED", 2) == 0) {
        signature->prehashed = true;
    } else if (std::memcmp(raw, "Ed", 2) == 0) {
        signature->prehashed = false;
    } else {
        *reason = QStringLiteral("unsupported signature algorithm");
        return false;
    }
    std::memcpy(signature->keyId.data(), raw + 2, 8);
    std::memcpy(signature->signature.data(), raw + 10, 64);
    // The trusted comment is kept as the raw bytes after its prefix. The global signature is
    // checked over exactly these bytes, so they must not be re-encoded.
    const QByteArray trusted = lineWithoutEnd(lines.at(2));
    if (!trusted.startsWith(trustedPrefix)) {
        *reason = QStringLiteral("the third line is not a \"trusted comment:\" line");
        return false;
    }
    signature->trustedComment = trusted.mid(trustedPrefix.size());
    if (!decodeBase64(lineWithoutEnd(lines.at(3)), signature->globalSignature.data(), 64)) {
        *reason = QStringLiteral("the trusted comment's signature line is not base64 of 64 bytes");
        return false;
    }
    return true;
}

bool readSignature(const QString& path, Signature* signature, QString* reason)
{
    QByteArray text;
    if (!readSmallFile(path, &text, reason))
        return false;
    QString why;
    if (!parseSignature(text, signature, &why)) {
        *reason = QStringLiteral("%1 is malformed: %2").arg(fileName(path), why);
        return false;
    }
    return true;
}

QByteArray encodeSignature(const Signature& signature, const QString& untrustedComment)
{
    unsigned char raw[2 + 8 + 64];
    std::memcpy(raw, signature.prehashed ? "ED" : "Ed", 2);
    std::memcpy(raw + 2, signature.keyId.data(), 8);
    std::memcpy(raw + 10, signature.signature.data(), 64);
    // Produces the four-line layout that parseSignature reads, each line ending in LF.
    return untrustedPrefix + untrustedComment.toUtf8() + '\n' + encodeBase64(raw, sizeof raw) + '\n' + trustedPrefix +
           signature.trustedComment + '\n' +
           encodeBase64(signature.globalSignature.data(), signature.globalSignature.size()) + '\n';
}

namespace {

QString unreadable(const QFile& file)
{
    return QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
}

// Opens path for reading: a regular file only.
bool openForReading(const QString& path, QFile& file, QString* reason)
{
    // Directories and missing paths fail at isFile. The reason falls back to "it does not exist"
    // when the path is absent.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("the file cannot be read (%1)")
                      .arg(QFileInfo::exists(path) ? file.errorString() : QStringLiteral("it does not exist"));
        return false;
    }
    return true;
}

bool hashOpenFile(QFile& file, Digest* digest, QString* reason)
{
    crypto_generichash_state state;
    // The hash is unkeyed, and its length is the size of the Digest array.
    crypto_generichash_init(&state, nullptr, 0, digest->size());
    std::vector<char> buffer(hashChunkBytes);
    for (;;) {
        // Reads until read returns 0 at end of file. A negative return is a read error and
        // abandons the hash.
        const qint64 n = file.read(buffer.data(), hashChunkBytes);
        if (n < 0) {
            *reason = unreadable(file);
            return false;
        }
        if (n == 0)
            break;
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(n));
    }
    crypto_generichash_final(&state, digest->data(), digest->size());
    return true;
}

// The signature check on a file already open for reading, from its start.
bool verifyOpenFile(QFile& file, const Signature& signature, const PublicKey& key, QString* reason)
{
    if (!initialize()) {
        *reason = QStringLiteral("the signature library cannot be started");
        return false;
    }
    // Key ids are compared before any cryptographic check, so a file signed with another key gets
    // a specific message naming both ids.
    if (signature.keyId != key.keyId) {
        *reason = QStringLiteral("signed by another key (key id %1; the public key's id is %2)")
                      .arg(keyIdText(signature.keyId), keyIdText(key.keyId));
        return false;
    }
    bool fileMatches = false;
    if (signature.prehashed) {
        Digest digest{};
        if (!hashOpenFile(file, &digest, reason))
            return false;
        fileMatches =
            crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
    } else {
        // The legacy form signs the content itself, which must then be read whole.
        if (file.size() > LegacySignatureMaxBytes) {
            *reason = QStringLiteral("legacy (not pre-hashed) signature of a file larger than %1 MiB; sign it "
                                     "pre-hashed")
                          .arg(LegacySignatureMaxBytes / (1024 * 1024));
            return false;
        }
        const QByteArray content = file.read(LegacySignatureMaxBytes + 1);
        if (file.error() != QFileDevice::NoError || content.size() > LegacySignatureMaxBytes) {
            *reason = file.error() != QFileDevice::NoError
                          ? unreadable(file)
                          : QStringLiteral("legacy (not pre-hashed) signature of a file larger than %1 MiB; sign "
                                           "it pre-hashed")
                                .arg(LegacySignatureMaxBytes / (1024 * 1024));
            return false;
        }
        fileMatches = crypto_sign_verify_detached(signature.signature.data(),
                                                  reinterpret_cast<const unsigned char*>(content.constData()),
                                                  static_cast<unsigned long long>(content.size()), key.key.data()) == 0;
    }
    if (!fileMatches) {
        *reason = QStringLiteral("bad signature: the file does not match it (altered, or signed a different file)");
        return false;
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment. Changing
    // either one makes this check fail even when the file matched.
    QByteArray signedComment(reinterpret_cast<const char*>(signature.signature.data()),
                             qsizetype(signature.signature.size()));
    signedComment += signature.trustedComment;
    if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(signedComment.constData()),
                                    static_cast<unsigned long long>(signedComment.size()), key.key.data()) != 0) {
        *reason = QStringLiteral("bad trusted comment signature (the trusted comment was altered)");
        return false;
    }
    return true;
}

} // namespace

bool hashFile(const QString& path, Digest* digest, QString* reason)
{
    QFile file(path);
    return openForReading(path, file, reason) && hashOpenFile(file, digest, reason);
}

bool verifyFile(const QString& path, const Signature& signature, const PublicKey& key, QString* reason)
{
    QFile file(path);
    return openForReading(path, file, reason) && verifyOpenFile(file, signature, key, reason);
}

bool verifyDescriptor(int descriptor, const Signature& signature, const PublicKey& key, QString* reason)
{
    QFile file;
    // DontCloseHandle leaves the descriptor open for the caller. The seek to 0 makes verification
    // start at the beginning whatever the descriptor's current offset.
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0)) {
        *reason = unreadable(file);
        return false;
    }
    return verifyOpenFile(file, signature, key, reason);
}

} // namespace minisign

QString UpdatePublicKeyPath(const QString& programFolder)
{
    // The key name is appended directly, so programFolder must end in a separator.
    return programFolder + QStringLiteral("update.pub");
}

bool UpdateSigningRequired(const QString& programFolder)
{
    // Signing is required exactly when update.pub exists in the program folder. Removing that file
    // turns the requirement off.
    return QFileInfo::exists(UpdatePublicKeyPath(programFolder));
}

QString UpdateSignatureFileName(const QString& file)
{
    return file + QStringLiteral(".minisig");
}

namespace {

// A name taken from a signature, fit for one log line.
QString shownName(const QByteArray& bytes)
{
    // Keeps the first 300 bytes and turns control characters into spaces, so a name with line
    // breaks stays on one log line.
    QString text = QString::fromUtf8(bytes.left(300));
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return text;
}

bool equalIgnoringAsciiCase(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char x = a.at(i);
        char y = b.at(i);
        // Only 'A' to 'Z' are folded. Other bytes, including UTF-8 sequences, must match exactly.
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

bool TrustedCommentNamesFile(const QByteArray& trustedComment, const QString& name, QString* reason)
{
    const QByteArray key = QByteArrayLiteral("file:");
    QList<QByteArray> named;
    // Fields are separated by tabs, and the "file:" key matches in any ASCII case. For example,
    // "timestamp:1\tfile:Setup.EXE" with name "setup.exe" passes.
    for (const QByteArray& field : trustedComment.split('\t'))
        if (field.size() >= key.size() && equalIgnoringAsciiCase(field.left(key.size()), key))
            named.append(field.mid(key.size()));
    QString why;
    // None, or more than one "file:" field, fails, as does a single one naming another file.
    // reason may be null.
    if (named.isEmpty())
        why = QStringLiteral("the signature names no file (its trusted comment has no \"file:\" field)");
    else if (named.size() > 1)
        why = QStringLiteral("the signature names more than one file");
    else if (!equalIgnoringAsciiCase(named.first(), name.toUtf8()))
        why = QStringLiteral("the signature was made for the file \"%1\", not \"%2\"")
                  .arg(shownName(named.first()), name);
    else
        return true;
    if (reason)
        *reason = why;
    return false;
}

namespace {

// check performs the file comparison, either by path or by descriptor, so both public functions
// share the same order of steps and the same messages.
bool verifyUpdate(const std::function<bool(const minisign::Signature&, const minisign::PublicKey&, QString*)>& check,
                  const QString& name, const QString& signatureFile, const QString& publicKeyFile, QString* reason,
                  QString* trustedComment)
{
    QString why;
    if (!minisign::initialize()) {
        why = QStringLiteral("the signature library cannot be started");
    } else {
        minisign::PublicKey key;
        minisign::Signature signature;
        if (!minisign::readPublicKey(publicKeyFile, &key, &why)) {
            why = QStringLiteral("the public key cannot be used: ") + why;
        } else if (!QFileInfo::exists(signatureFile)) {
            // A missing signature file gets its own reason before any parsing is attempted.
            why = QStringLiteral("no signature (%1 is missing)").arg(QFileInfo(signatureFile).fileName());
        } else if (minisign::readSignature(signatureFile, &signature, &why) && check(signature, key, &why) &&
                   TrustedCommentNamesFile(signature.trustedComment, name, &why)) {
            // The trusted comment is handed out only on full success. On failure reason, when
            // given, carries the first failing step's text.
            if (trustedComment)
                *trustedComment = QString::fromUtf8(signature.trustedComment);
            return true;
        }
    }
    if (reason)
        *reason = why;
    return false;
}

} // namespace

bool VerifyUpdateSignature(const QString& file, const QString& signatureFile, const QString& publicKeyFile,
                           QString* reason, QString* trustedComment)
{
    // The file's own name, without its folder, is what the trusted comment must name.
    return verifyUpdate([&file](const minisign::Signature& signature, const minisign::PublicKey& key,
                                QString* why) { return minisign::verifyFile(file, signature, key, why); },
                        QFileInfo(file).fileName(), signatureFile, publicKeyFile, reason, trustedComment);
}

bool VerifyUpdateSignatureOfDescriptor(int descriptor, const QString& name, const QString& signatureFile,
                                       const QString& publicKeyFile, QString* reason, QString* trustedComment)
{
    // A descriptor carries no name, so the caller supplies the name that the trusted comment must
    // match.
    return verifyUpdate(
        [descriptor](const minisign::Signature& signature, const minisign::PublicKey& key, QString* why) {
            return minisign::verifyDescriptor(descriptor, signature, key, why);
        },
        name, signatureFile, publicKeyFile, reason, trustedComment);
}
