#pragma once
// Detached signatures of update files in minisign's format, checked with
// libsodium against the public key "update.pub" that sits beside the program.
// Publishers sign with the minisign tool or with marlowen-admin; without
// "update.pub" nothing is checked.
//
// Formats (every binary part is standard base64 on one line):
//   public key  "untrusted comment: ..." / "Ed" + key id (8) + Ed25519 key (32)
//   signature   "untrusted comment: ..." / "ED" or "Ed" + key id (8) + signature (64)
//               "trusted comment: ..."   / signature (64) over signature + trusted comment
// "ED" signs the BLAKE2b-512 digest of the file (read in chunks, so a file of any
// size is never held in memory); the legacy "Ed" signs the file itself and is
// accepted only up to LegacySignatureMaxBytes.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

namespace minisign {

using KeyId = std::array<unsigned char, 8>;
using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;
using Digest = std::array<unsigned char, 64>;

inline constexpr qint64 LegacySignatureMaxBytes = qint64(16) * 1024 * 1024;
// Key and signature files are a few hundred bytes; the trusted comment may
// run to 8 KiB.
inline constexpr qint64 MaxKeyOrSignatureFileBytes = 64 * 1024;

struct PublicKey {
    KeyId keyId{};
    Ed25519PublicKey key{};
};

struct Signature {
    bool prehashed = true; // "ED"; false for the legacy "Ed"
    KeyId keyId{};
    Ed25519Signature signature{};
    QByteArray trustedComment; // the text after "trusted comment: "
    Ed25519Signature globalSignature{};
};

// False when libsodium cannot be started.
bool initialize();

// The key id as minisign prints it: 16 upper-case hex digits.
QString keyIdText(const KeyId& id);

bool parsePublicKey(const QByteArray& text, PublicKey* key, QString* reason);
bool readPublicKey(const QString& path, PublicKey* key, QString* reason);
QByteArray encodePublicKey(const PublicKey& key); // the whole file

bool parseSignature(const QByteArray& text, Signature* signature, QString* reason);
bool readSignature(const QString& path, Signature* signature, QString* reason);
QByteArray encodeSignature(const Signature& signature, const QString& untrustedComment); // the whole file

// BLAKE2b-512 of the file's content, read in chunks.
bool hashFile(const QString& path, Digest* digest, QString* reason);

// Whether the signature belongs to key (same key id) and signs the file and
// its trusted comment. reason says why not.
bool verifyFile(const QString& path, const Signature& signature, const PublicKey& key, QString* reason);
// The same check on a file open for reading (read from its start; the
// descriptor stays open and its offset moves).
bool verifyDescriptor(int descriptor, const Signature& signature, const PublicKey& key, QString* reason);

// Reads a small key or signature file whole; reason when it cannot.
bool readSmallFile(const QString& path, QByteArray* content, QString* reason);

} // namespace minisign

// The public key's place: programFolder (with its trailing separator) + "update.pub".
QString UpdatePublicKeyPath(const QString& programFolder);
// True when "update.pub" is beside the program: every file that will run must then be signed.
bool UpdateSigningRequired(const QString& programFolder);
// The signature that comes with file: its name + ".minisig".
QString UpdateSignatureFileName(const QString& file);

// A signature vouches for one file name as well as for the content: its
// trusted comment must hold exactly one tab-separated field "file:<name>"
// (as marlowen-admin and minisign write it), and that name must be the name
// the file is used under, ignoring ASCII case. Otherwise a file once signed
// could be served again under any other name (an old installer as a new
// update, an archive as a control file). reason says why not.
bool TrustedCommentNamesFile(const QByteArray& trustedComment, const QString& name, QString* reason);

// Checks signatureFile against file and the key in publicKeyFile, and that
// the signature names file's own name (see TrustedCommentNamesFile). On
// false, reason says why in a few words, for example "no signature
// (Setup.exe.minisig is missing)"; on true, trustedComment (when given)
// receives the verified trusted comment.
bool VerifyUpdateSignature(const QString& file, const QString& signatureFile, const QString& publicKeyFile,
                           QString* reason, QString* trustedComment = nullptr);
// The same check on a file already open (descriptor), so that what is checked
// is the very file that is then started; name is the name it is used under.
bool VerifyUpdateSignatureOfDescriptor(int descriptor, const QString& name, const QString& signatureFile,
                                       const QString& publicKeyFile, QString* reason,
                                       QString* trustedComment = nullptr);
