#pragma once
// One HTTPS GET at a time (libcurl with OpenSSL), HTTP/1.1, TLS 1.2 or later,
// one connection per server kept alive from one request to the next,
// Basic authentication, the system's proxy variables honoured. The body goes
// straight to OnData and is never held in memory. The transfer runs on the
// caller's thread; while it waits, OnIdle runs, so the window stays live and
// a cancel is seen at once. Nothing received for StallSeconds fails it.

#include "SettingsTable.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class CertificateValidator;

// Raised when the connection, the TLS negotiation or the certificate check
// fails, or the transfer is cancelled or stalls.
class EHttpsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when a body is longer than allowed, or its announced length
// differs from the one expected.
class EHttpsBodyTooLong : public EHttpsError {
public:
    using EHttpsError::EHttpsError;
};

// Error codes reported through OnError, and their texts.
enum : int {
    HttpsErrorFacility = 0x12000,
    HttpsErrorCancelled = 0x12001,
    HttpsErrorHandshakeFailed = 0x12806,
    HttpsErrorBadCertificate = 0x12808,
    HttpsErrorCertificateRevoked = 0x1280A,
    HttpsErrorCertificateExpired = 0x1280B,
    HttpsErrorCertificateUnknown = 0x1280C,
    HttpsErrorUnknownCa = 0x1280E,
    HttpsErrorProtocolVersion = 0x12813,
    HttpsErrorUnknownProtocol = 0x12819,
};
QString HttpsErrorText(int Code);
// The error code for a TLS alert received from the server; 0 for none.
int HttpsErrorForAlert(int AlertDescription);

// Negotiated protocol versions as reported through OnHeaders.
enum : int {
    TlsVersionUnknown = -1,
    TlsVersionSsl2 = 0,
    TlsVersionSsl3 = 1,
    TlsVersionTls10 = 2,
    TlsVersionTls11 = 3,
    TlsVersionTls12 = 4,
    TlsVersionTls13 = 5,
};

class HttpsClient final {
public:
    HttpsClient();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    QString UserName;
    QString Password;
    // A transfer that brings less than MinimumBytesPerSecond over any span
    // of StallSeconds fails.
    int StallSeconds = DefaultTransferStallSeconds;
    static constexpr qint64 MinimumBytesPerSecond = 1024;
    // The most body bytes a response may bring (-1: no limit); it stops as
    // soon as it passes them. With ExactLength, an announced Content-Length
    // that differs from MaxBodyBytes fails it at once.
    qint64 MaxBodyBytes = -1;
    bool ExactLength = false;
    const CertificateValidator* Validator = nullptr;

    // Body bytes of a 2xx response; the body of any other status is dropped.
    std::function<void(const char* Data, qint64 Size)> OnData;
    // Called while waiting; returns true to cancel.
    std::function<bool()> OnIdle;
    // Called once the response headers have arrived, with the TLS version.
    std::function<void(int Version)> OnHeaders;
    // The server's certificate (or its chain) was not accepted.
    std::function<void()> OnCertificateRejected;
    // A TLS failure, as a code of the error table.
    std::function<void(int Code)> OnError;

    // Extra request header lines ("Range: bytes=10-") for the next Get.
    QList<QByteArray> RequestHeaders;
    // Called when the headers of the final response have arrived, before
    // any of its body; false ends the transfer (Get then raises EHttpsError).
    std::function<bool(long Status)> OnResponse;
    // A header of the last response (its value, blanks trimmed), empty when
    // it had none.
    QByteArray ResponseHeader(const QByteArray& Name) const;
    // Whether the last Get failed for a reason of the connection (refused,
    // reset, cut short, or silent for StallSeconds) rather than of TLS, the
    // certificate or the caller.
    bool LastFailureWasNetwork() const { return FNetworkFailure; }

    // Issues a GET and returns the HTTP status once the body has arrived.
    // A connection left open by an earlier GET to the same server is used
    // again (a new one is made when the server has closed it meanwhile).
    long Get(const QString& Url);
    // Closes the connections kept open.
    void CloseConnections();

    // Loads libcurl (with OpenSSL) and looks for the system's certificate
    // folder on a thread of its own, so that the first Get finds them ready
    // instead of waiting for the disk; a run that will speak HTTPS calls it
    // before the work it can overlap (the Internet probe). A Get meanwhile
    // waits for the load. Once per run; later calls do nothing.
    static void PrepareInBackground();
    // Waits for what PrepareInBackground started. Whatever starts it calls
    // this before the process ends, ahead of the libraries' own clean-up at
    // exit (OpenSSL's, the unloading of libcurl).
    static void FinishPreparation();

private:
    friend struct HttpsTransfer;
    QList<QPair<QByteArray, QByteArray>> FResponseHeaders;
    bool FNetworkFailure = false;
    struct Handles;
    std::unique_ptr<Handles> FHandles;
};
