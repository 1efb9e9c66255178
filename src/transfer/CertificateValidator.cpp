/*
 * Supplies the HTTPS trust settings that rest on the extra authorities file and maps verification
 * results to error codes. AddTrustTo parses the PEM file into memory and adds each certificate to
 * a context's store. ExtraAuthoritiesFault repeats the parse but only counts certificates, to
 * explain a problem. ErrorCodeForVerifyResult turns an OpenSSL result into a code from the
 * HttpsError table.
 */
#include "CertificateValidator.h"

#include "HttpsClient.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

bool CertificateValidator::AddTrustTo(void* SslContext) const
{
    // With no file configured or present there is nothing to add, and that counts as success.
    if (ExtraAuthoritiesFile.isEmpty() || !QFile::exists(ExtraAuthoritiesFile))
        return true;
    QFile file(ExtraAuthoritiesFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pem = file.readAll();
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(SslContext));
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (!bio || !store) {
        BIO_free(bio);
        return false;
    }
    int added = 0;
    // Reading stops at the end of the data or at the first block that fails to parse; certificates
    // after a bad block are not read.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // A certificate the store rejects, for instance one it already holds, is not counted.
        if (X509_STORE_add_cert(store, cert) == 1)
            ++added;
        X509_free(cert);
    }
    // Clears the error queue of the failure that ended the loop, so later OpenSSL calls do not see
    // it.
    ERR_clear_error();
    BIO_free(bio);
    // A file whose certificates were all rejected returns false, even though
    // ExtraAuthoritiesFault, which counts only what parses, reports nothing.
    return added > 0;
}

QString CertificateValidator::ExtraAuthoritiesFault() const
{
    if (ExtraAuthoritiesFile.isEmpty() || !QFile::exists(ExtraAuthoritiesFile))
        return QString();
    QFile file(ExtraAuthoritiesFile);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be read (%1)").arg(file.errorString());
    const QByteArray pem = file.readAll();
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (!bio)
        return QStringLiteral("it cannot be read");
    int found = 0;
    // A certificate counts here once it parses; whether a store would accept it is not tested.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++found;
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return found > 0 ? QString() : QStringLiteral("it holds no PEM certificate");
}

int CertificateValidator::ErrorCodeForVerifyResult(long Result)
{
    switch (Result) {
    // libcurl checks the name itself after the chain and reports a mismatch
    // as "unspecified".
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return HttpsErrorBadCertificate;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return HttpsErrorCertificateExpired;
    case X509_V_ERR_CERT_REVOKED: return HttpsErrorCertificateRevoked;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return HttpsErrorUnknownCa;
    // Any other result, for instance a bad signature, gives HttpsErrorCertificateUnknown.
    default: return HttpsErrorCertificateUnknown;
    }
}
