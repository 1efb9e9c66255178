#include "HttpsClient.h"

#include "CertificateValidator.h"
#include "CurlLibrary.h"
#include "TransferSteps.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace {

constexpr int IdleSliceMs = 16;

struct ErrorText {
    int code;
    const char* text;
};

constexpr ErrorText ErrorTable[] = {
    {73728, "Facility SSL error."},
    {73729, "Connection cancelled by user."},
    {75777, "Unexpected error message."},
    {75778, "Bad record MAC."},
    {75779, "Decryption failed."},
    {75780, "Record overflow."},
    {75781, "Decompression failed."},
    {75782, "Handshake failed."},
    {75783, "No certificate."},
    {75784, "Bad certificate."},
    {75785, "Unsupported certificate."},
    {75786, "Certificate revoked."},
    {75787, "Certificate expired."},
    {75788, "Certificate unknown."},
    {75789, "Illegal parameter."},
    {75790, "Unknown CA."},
    {75791, "Access denied."},
    {75792, "Decode error."},
    {75793, "Decrypt error."},
    {75794, "Export restriction."},
    {75795, "Protocol version."},
    {75796, "Insufficient security."},
    {75797, "Internal error."},
    {75798, "User cancelled."},
    {75799, "No renegotiation."},
    {75800, "Close notify."},
    {75801, "Unknown protocol error."},
};

// The system's certificate authorities. Where the system keeps them one
// file each, named after the hash of their subject (OpenSSL's certificate
// folder, as Debian's ca-certificates lays it out), a handshake reads only
// the ones its chain needs instead of parsing the whole bundle (some 150
// certificates, about 20 ms) first. Empty where there is no such folder:
// libcurl's bundle then stays in use.
const QByteArray& systemAuthoritiesFolder()
{
    // One hashed name is enough to know the folder is in use. The folder
    // holds a few hundred links; following each of them from a cold cache
    // (as a sorted listing does) cost the first request tens of
    // milliseconds, so the look stops at the first name that fits.
    static const QByteArray folder = [] {
        const QByteArray dir(X509_get_default_cert_dir());
        QDirIterator names(QFile::decodeName(dir), {QStringLiteral("????????.0")},
                           QDir::Files | QDir::System | QDir::Hidden);
        return names.hasNext() ? dir : QByteArray();
    }();
    return folder;
}

int tlsVersionOf(const SSL* ssl)
{
    switch (SSL_version(ssl)) {
    case SSL2_VERSION: return TlsVersionSsl2;
    case SSL3_VERSION: return TlsVersionSsl3;
    case TLS1_VERSION: return TlsVersionTls10;
    case TLS1_1_VERSION: return TlsVersionTls11;
    case TLS1_2_VERSION: return TlsVersionTls12;
    case TLS1_3_VERSION: return TlsVersionTls13;
    default: return TlsVersionUnknown;
    }
}

bool isTlsFailure(CURLcode Code)
{
    switch (Code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
    }
}

} // namespace

QByteArray HttpsClient::ResponseHeader(const QByteArray& Name) const
{
    const QByteArray key = Name.toLower();
    for (const auto& header : FResponseHeaders) {
        if (header.first == key)
            return header.second;
    }
    return {};
}

static bool isNetworkFailure(CURLcode Code)
{
    switch (Code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2: return true;
    default: return false;
    }
}

QString HttpsErrorText(int Code)
{
    for (const ErrorText& e : ErrorTable) {
        if (e.code == Code)
            return QString::fromLatin1(e.text);
    }
    return QStringLiteral("Unknown HTTPS client error code.");
}

int HttpsErrorForAlert(int AlertDescription)
{
    switch (AlertDescription) {
    case 10: return 75777;  // unexpected_message
    case 20: return 75778;  // bad_record_mac
    case 21: return 75779;  // decryption_failed
    case 22: return 75780;  // record_overflow
    case 30: return 75781;  // decompression_failure
    case 40: return 75782;  // handshake_failure
    case 41: return 75783;  // no_certificate
    case 42: return 75784;  // bad_certificate
    case 43: return 75785;  // unsupported_certificate
    case 44: return 75786;  // certificate_revoked
    case 45: return 75787;  // certificate_expired
    case 46: return 75788;  // certificate_unknown
    case 47: return 75789;  // illegal_parameter
    case 48: return 75790;  // unknown_ca
    case 49: return 75791;  // access_denied
    case 50: return 75792;  // decode_error
    case 51: return 75793;  // decrypt_error
    case 60: return 75794;  // export_restriction
    case 70: return 75795;  // protocol_version
    case 71: return 75796;  // insufficient_security
    case 80: return 75797;  // internal_error
    case 90: return 75798;  // user_canceled
    case 100: return 75799; // no_renegotiation
    case 0: return 0;       // close_notify ends a connection normally
    default: return HttpsErrorUnknownProtocol;
    }
}

// The state of one GET, reached from libcurl's and OpenSSL's callbacks.
struct HttpsTransfer {
    HttpsClient& client;
    CURL* curl = nullptr;
    QElapsedTimer sinceData; // the start of the current low-speed span
    qint64 spanBytes = 0;    // bytes received in that span
    qint64 bodyBytes = 0;
    QString tooLong; // why the body was refused
    bool headersReported = false;
    int alertReceived = 0;
    bool trustFileBad = false;
    bool refused = false;

    static thread_local HttpsTransfer* current;

    static size_t onBody(char* Data, size_t Size, size_t Count, void* User)
    {
        auto* t = static_cast<HttpsTransfer*>(User);
        const size_t bytes = Size * Count;
        t->spanBytes += static_cast<qint64>(bytes);
        long status = 0;
        Curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300 && t->client.MaxBodyBytes >= 0 &&
            t->bodyBytes + static_cast<qint64>(bytes) > t->client.MaxBodyBytes) {
            // Not one byte past the limit reaches the file.
            t->tooLong = QStringLiteral("The server sent more than %1 bytes").arg(t->client.MaxBodyBytes);
            return 0;
        }
        t->bodyBytes += static_cast<qint64>(bytes);
        if (status >= 200 && status < 300 && t->client.OnData)
            t->client.OnData(Data, static_cast<qint64>(bytes));
        return bytes;
    }

    static size_t onHeader(char* Data, size_t Size, size_t Count, void* User)
    {
        auto* t = static_cast<HttpsTransfer*>(User);
        const size_t bytes = Size * Count;
        t->spanBytes += static_cast<qint64>(bytes);
        const bool endOfHeaders = bytes <= 2 && (bytes == 0 || Data[0] == '\r' || Data[0] == '\n');
        const QByteArray line(Data, static_cast<qsizetype>(bytes));
        if (line.startsWith("HTTP/")) {
            // A new response (an interim one, or the final one) starts.
            t->client.FResponseHeaders.clear();
        } else if (!endOfHeaders) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                t->client.FResponseHeaders.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
        }
        if (endOfHeaders && !t->headersReported) {
            long status = 0;
            Curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
            // The caller sees the final answer first and may set the body's
            // limit for it (a range holds only the rest of the file).
            if (status >= 200 && t->client.OnResponse && !t->client.OnResponse(status)) {
                t->headersReported = true;
                t->refused = true;
                return 0;
            }
            if (status >= 200 && status < 300 && t->client.MaxBodyBytes >= 0) {
                curl_off_t announced = -1;
                Curl().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
                if (announced >= 0 && (t->client.ExactLength ? announced != t->client.MaxBodyBytes
                                                             : announced > t->client.MaxBodyBytes)) {
                    t->tooLong = QStringLiteral("The server announced %1 bytes where %2 %3 expected")
                                     .arg(static_cast<qint64>(announced))
                                     .arg(t->client.MaxBodyBytes)
                                     .arg(t->client.ExactLength ? QStringLiteral("are") : QStringLiteral("at most are"));
                    return 0;
                }
            }
            if (status >= 200) {
                t->headersReported = true;
                int version = TlsVersionUnknown;
                curl_tlssessioninfo* info = nullptr;
                if (Curl().easy_getinfo(t->curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
                    info->backend == CURLSSLBACKEND_OPENSSL && info->internals)
                    version = tlsVersionOf(static_cast<SSL*>(info->internals));
                if (t->client.OnHeaders)
                    t->client.OnHeaders(version);
            }
        }
        return bytes;
    }

    static void onTlsInfo(const SSL*, int Where, int Value)
    {
        if ((Where & SSL_CB_ALERT) && (Where & SSL_CB_READ) && current && !current->alertReceived)
            current->alertReceived = HttpsErrorForAlert(Value & 0xff);
    }

    static CURLcode onSslContext(CURL*, void* SslContext, void* User)
    {
        auto* t = static_cast<HttpsTransfer*>(User);
        auto* ctx = static_cast<SSL_CTX*>(SslContext);
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_info_callback(ctx, &HttpsTransfer::onTlsInfo);
        if (t->client.Validator && !t->client.Validator->AddTrustTo(SslContext))
            t->trustFileBad = true;
        return CURLE_OK;
    }
};

thread_local HttpsTransfer* HttpsTransfer::current = nullptr;

// The request handle and the multi handle whose cache holds the open
// connections; both live from one GET to the next.
struct HttpsClient::Handles {
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
    // The trust a kept connection was checked against.
    QString authorities;
    ~Handles()
    {
        if (curl)
            Curl().easy_cleanup(curl);
        if (multi)
            Curl().multi_cleanup(multi);
    }
};

namespace {

std::mutex PreparationMutex;
std::thread Preparation;
bool PreparationStarted = false;

// A run that ends without FinishPreparation (a test of a part of the
// program) still never leaves the thread running into the end.
struct PreparationJoin {
    ~PreparationJoin() { HttpsClient::FinishPreparation(); }
} preparationJoin;

} // namespace

void HttpsClient::PrepareInBackground()
{
    const std::lock_guard<std::mutex> lock(PreparationMutex);
    if (PreparationStarted)
        return;
    PreparationStarted = true;
    try {
        Preparation = std::thread([] {
            // A failure here is not reported: the first Get loads again
            // (once for the run) and reports it.
            std::string ignored;
            LoadCurl(&ignored);
            systemAuthoritiesFolder();
        });
    } catch (const std::system_error&) {
        // No thread: the first Get does it all.
    }
}

void HttpsClient::FinishPreparation()
{
    const std::lock_guard<std::mutex> lock(PreparationMutex);
    if (Preparation.joinable())
        Preparation.join();
}

HttpsClient::HttpsClient() = default;
HttpsClient::~HttpsClient() = default;

void HttpsClient::CloseConnections()
{
    FHandles.reset();
}

long HttpsClient::Get(const QString& Url)
{
    std::string loadFailure;
    if (!LoadCurl(&loadFailure))
        throw EHttpsError("Unable to load the HTTPS library: " + loadFailure);
    // A connection is kept only for the trust it was checked against.
    const QString authorities = Validator ? Validator->ExtraAuthoritiesFile : QString();
    if (FHandles && FHandles->authorities != authorities)
        FHandles.reset();
    if (!FHandles) {
        auto handles = std::make_unique<Handles>();
        handles->curl = Curl().easy_init();
        handles->multi = Curl().multi_init();
        if (!handles->curl || !handles->multi)
            throw EHttpsError("Unable to start an HTTPS request");
        handles->authorities = authorities;
        FHandles = std::move(handles);
    }
    CURL* curl = FHandles->curl;
    CURLM* multi = FHandles->multi;
    // The options of the last request go; its connection stays in the cache.
    Curl().easy_reset(curl);
    HttpsTransfer transfer{*this, curl, {}, 0, 0, {}, false, 0, false, false};
    FResponseHeaders.clear();
    FNetworkFailure = false;
    HttpsTransfer* const outer = HttpsTransfer::current;
    HttpsTransfer::current = &transfer;
    char errorText[CURL_ERROR_SIZE] = {};

    const QByteArray url = Url.toUtf8();
    const QByteArray user = UserName.toUtf8();
    const QByteArray password = Password.toUtf8();
    const long stall = StallSeconds > 0 ? StallSeconds : DefaultTransferStallSeconds;
    Curl().easy_setopt(curl, CURLOPT_URL, url.constData());
    Curl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    Curl().easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    Curl().easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    Curl().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const QByteArray& folder = systemAuthoritiesFolder(); !folder.isEmpty()) {
        Curl().easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        Curl().easy_setopt(curl, CURLOPT_CAPATH, folder.constData());
    }
#ifdef _WIN32
    // Windows keeps the authorities it trusts in its certificate store, not
    // in a folder; libcurl copies the store's roots into each connection.
    Curl().easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    Curl().easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &HttpsTransfer::onSslContext);
    Curl().easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
    Curl().easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    if (!user.isEmpty() || !password.isEmpty()) {
        Curl().easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        Curl().easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpsTransfer::onBody);
    Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    Curl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpsTransfer::onHeader);
    Curl().easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    Curl().easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    Curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall);
    Curl().easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    Curl().easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_slist* extraHeaders = nullptr;
    for (const QByteArray& header : RequestHeaders)
        extraHeaders = Curl().slist_append(extraHeaders, header.constData());
    if (extraHeaders)
        Curl().easy_setopt(curl, CURLOPT_HTTPHEADER, extraHeaders);
    qCDebug(lcTransferSteps) << "GET" << QUrl(Url).path();
    Curl().multi_add_handle(multi, curl);

    bool cancelled = false;
    bool stalled = false;
    transfer.sinceData.start();
    int running = 1;
    while (running) {
        Curl().multi_perform(multi, &running);
        if (!running)
            break;
        Curl().multi_poll(multi, nullptr, 0, IdleSliceMs, nullptr);
        if (OnIdle && OnIdle()) {
            cancelled = true;
            break;
        }
        // The low-speed rule: less than MinimumBytesPerSecond over a span of
        // the stall time fails the transfer, a trickle as much as silence.
        if (transfer.sinceData.elapsed() > stall * 1000) {
            if (transfer.spanBytes < MinimumBytesPerSecond * stall) {
                stalled = true;
                break;
            }
            transfer.sinceData.restart();
            transfer.spanBytes = 0;
        }
    }

    CURLcode result = CURLE_OK;
    if (!cancelled && !stalled) {
        int left = 0;
        while (CURLMsg* m = Curl().multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == curl)
                result = m->data.result;
        }
    }
    long status = 0;
    long verifyResult = 0;
    Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Curl().easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    // An unfinished transfer (cancelled, stalled) closes its connection here.
    Curl().multi_remove_handle(multi, curl);
    Curl().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    Curl().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    Curl().slist_free_all(extraHeaders);
    HttpsTransfer::current = outer;

    if (cancelled) {
        if (OnError)
            OnError(HttpsErrorCancelled);
        throw EHttpsError("The transfer was cancelled");
    }
    if (stalled) {
        // Silence and a trickle below the low-speed rule are both the line's.
        FNetworkFailure = true;
        throw EHttpsError(
            transfer.spanBytes == 0
                ? QStringLiteral("No data received from the server for %1 seconds").arg(stall).toStdString()
                : QStringLiteral("Less than 1 KiB/s received from the server over %1 seconds")
                      .arg(stall)
                      .toStdString());
    }
    if (!transfer.tooLong.isEmpty())
        throw EHttpsBodyTooLong(transfer.tooLong.toStdString());
    if (result == CURLE_OK)
        return status;
    if (transfer.refused)
        throw EHttpsError("The response was not the one asked for");
    FNetworkFailure = isNetworkFailure(result) && !transfer.alertReceived;

    const QString message = errorText[0] ? QString::fromUtf8(errorText) : QString::fromUtf8(Curl().easy_strerror(result));
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        if (OnCertificateRejected)
            OnCertificateRejected();
        if (OnError)
            OnError(CertificateValidator::ErrorCodeForVerifyResult(verifyResult));
    } else if (isTlsFailure(result) && OnError) {
        OnError(transfer.alertReceived ? transfer.alertReceived : HttpsErrorHandshakeFailed);
    } else if (transfer.alertReceived && OnError) {
        OnError(transfer.alertReceived);
    }
    throw EHttpsError(message.toStdString());
}
