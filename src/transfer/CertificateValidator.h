#pragma once
// What the HTTPS client trusts: the system's certificate store plus the
// authorities of an optional PEM file (https-ca.pem beside the program). The
// whole chain of the server is checked against these, and the host name too;
// no revocation lists are consulted.

#include <QString>

class CertificateValidator final {
public:
    // Extra authorities; ignored when the file does not exist.
    QString ExtraAuthoritiesFile;

    // Adds the extra authorities to an OpenSSL context (SSL_CTX*) whose
    // store already holds the system's. False when the file exists but
    // holds no usable certificate.
    bool AddTrustTo(void* SslContext) const;
    // Why ExtraAuthoritiesFile, when present, adds no certificate; empty
    // when it is absent or usable.
    QString ExtraAuthoritiesFault() const;

    // The error-table code for an OpenSSL verification result; a result of
    // "no error" or "unspecified" with a failed check means the host name
    // did not match.
    static int ErrorCodeForVerifyResult(long Result);
};
