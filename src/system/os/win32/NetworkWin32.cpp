#include "os/Network.h"

#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <cstring>

namespace sys {

namespace {

// An Internet handle of WinINet.
class InternetHandle final {
public:
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    ~InternetHandle()
    {
        if (handle_ != nullptr)
            ::InternetCloseHandle(handle_);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

// The conventional anonymous FTP password: five lower-case letters.
constexpr const char* kAnonymousPassword = "guest";

} // namespace

bool startNetworking()
{
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

void stopNetworking()
{
    ::WSACleanup();
}

bool systemReportsConnection()
{
    DWORD kinds = 0; // which kind of connection does not matter
    return ::InternetGetConnectedState(&kinds, 0) != FALSE;
}

bool connectProbeTarget(const std::string& host, int port, bool http, int timeoutSeconds)
{
    // The system's proxy settings, no proxy name or bypass list, no flags.
    const InternetHandle internet(::InternetOpenA("connect", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!internet)
        return false;
    DWORD timeout = static_cast<DWORD>(timeoutSeconds > 0 ? timeoutSeconds : 1) * 1000u;
    ::InternetSetOptionA(internet.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    const auto service = http ? INTERNET_SERVICE_HTTP : INTERNET_SERVICE_FTP;
    const char* user = http ? nullptr : "anonymous";
    const char* password = http ? nullptr : kAnonymousPassword;
    const InternetHandle session(::InternetConnectA(internet.get(), host.c_str(), static_cast<INTERNET_PORT>(port),
                                                    user, password, static_cast<DWORD>(service), 0, 0));
    if (!session)
        return false;
    if (!http)
        return true; // the FTP service connects and logs in within InternetConnectA
    // For HTTP, InternetConnectA only records the server; nothing has been
    // sent yet. Ask for the server's root so that an unreachable server is
    // not taken for a reachable one; any answer counts.
    const char* accept[] = {"*/*", nullptr};
    const InternetHandle request(::HttpOpenRequestA(
        session.get(), "HEAD", "/", nullptr, nullptr, accept,
        INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI, 0));
    return request && ::HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0) != FALSE;
}

long long msSinceDataReceived(long long Socket)
{
    // Windows keeps no such time for a socket.
    (void)Socket;
    return -1;
}

namespace {

// libssh hands its SOCKET out as socket_t; -1 there is INVALID_SOCKET.
SOCKET asSocket(long long Socket)
{
    return Socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(Socket);
}

} // namespace

SocketWait waitReadable(long long Socket, int TimeoutMs)
{
    const SOCKET s = asSocket(Socket);
    if (s == INVALID_SOCKET)
        return SocketWait::Failed;
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    const int rc = ::WSAPoll(&p, 1, TimeoutMs);
    if (rc == SOCKET_ERROR || (p.revents & POLLNVAL))
        return SocketWait::Failed;
    return rc == 0 ? SocketWait::Quiet : SocketWait::Readable;
}

bool socketConnected(long long Socket)
{
    const SOCKET s = asSocket(Socket);
    if (s == INVALID_SOCKET)
        return false;
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    if (::WSAPoll(&p, 1, 0) == SOCKET_ERROR || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return false;
    if (p.revents & POLLRDNORM) {
        // An idle connection has nothing to read; a readable socket at rest
        // holds the peer's close (or its last words before it). The poll
        // said there is something, so the peek does not wait.
        char byte = 0;
        if (::recv(s, &byte, 1, MSG_PEEK) <= 0)
            return false;
    }
    return true;
}

void shutdownSocket(long long Socket)
{
    const SOCKET s = asSocket(Socket);
    if (s != INVALID_SOCKET)
        ::shutdown(s, SD_BOTH);
}

bool peerHasEnded(long long Socket)
{
    // A socket handle cannot be put in another's place here: the caller
    // goes on as if the connection were up.
    (void)Socket;
    return false;
}

EndedConnection::~EndedConnection() = default;

bool EndedConnection::TakeOver(long long Socket)
{
    (void)Socket;
    return false;
}

void EndedConnection::Feed() {}

bool isDottedAddress(const std::string& text)
{
    return !text.empty() && ::inet_addr(text.c_str()) != INADDR_NONE;
}

std::optional<std::string> lookupIPv4(const std::string& hostName)
{
    // gethostbyname of the empty name answers with this machine: not a lookup we want.
    if (hostName.empty())
        return std::nullopt;
    const hostent* entry = ::gethostbyname(hostName.c_str());
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr)
        return std::nullopt;
    in_addr address{};
    static_assert(sizeof address == 4);
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    const char* text = ::inet_ntoa(address);
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

} // namespace sys
