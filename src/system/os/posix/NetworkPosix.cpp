/*
 * Probes connectivity and handles sockets with POSIX calls. systemReportsConnection looks for an
 * up, running interface that carries a default route from /proc/net/route or /proc/net/ipv6_route,
 * and connectProbeTarget tries a non-blocking TCP connect to each resolved address. Small helpers
 * poll a socket for data, liveness or the peer's end. EndedConnection puts one end of a local
 * socket pair under an ended socket's descriptor number and drains what the peer had sent. It
 * feeds that data back through the pair followed by end of stream, so code holding the number
 * reads the data and then a clean end.
 */
#include "os/Network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace sys {

namespace {

bool interfaceIsUp(const std::string& name)
{
    // A datagram socket only serves as a handle for the flags ioctl.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    // At most IFNAMSIZ - 1 bytes, so the zero-filled request keeps a terminating NUL.
    name.copy(request.ifr_name, IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) &&
                    (request.ifr_flags & IFF_RUNNING);
    ::close(fd);
    return up;
}

// Interfaces that carry a default route (IPv4 and IPv6 tables).
std::vector<std::string> defaultRouteInterfaces()
{
    std::vector<std::string> names;
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line); // heading
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        unsigned flags = 0;
        // Destination 00000000 is a default route and flag bit 0x1 marks the route up; only the
        // flags column is read as hex.
        if (fields >> iface >> destination >> gateway >> std::hex >> flags && destination == "00000000" &&
            (flags & 0x1))
            names.push_back(iface);
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, iface;
        // A default IPv6 route has 32 zero hex digits and prefix length 00; loopback routes are
        // skipped. This file has no heading.
        if (fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >>
                flags >> iface &&
            destination == std::string(32, '0') && prefix == "00" && iface != "lo")
            names.push_back(iface);
    }
    return names;
}

} // namespace

bool startNetworking()
{
    return true;
}

void stopNetworking() {}

bool systemReportsConnection()
{
    for (const auto& name : defaultRouteInterfaces()) {
        if (interfaceIsUp(name))
            return true;
    }
    return false;
}

bool connectProbeTarget(const std::string& host, int port, bool /*http*/, int timeoutSeconds)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool connected = false;
    // Addresses are tried in resolver order until one connects, each with its own full timeout.
    for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // The connect in progress ends when the socket turns writable; SO_ERROR then tells
            // success from refusal, and a timeout leaves connected false.
            if (::poll(&p, 1, timeoutSeconds * 1000) == 1) {
                int error = 0;
                socklen_t size = sizeof error;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return connected;
}

long long msSinceDataReceived(long long Socket)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    // A tcp_info shorter than this build expects, a bad descriptor or a non-TCP socket gives -1.
    if (Socket < 0 || ::getsockopt(static_cast<int>(Socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < sizeof info)
        return -1;
    return info.tcpi_last_data_recv;
}

SocketWait waitReadable(long long Socket, int TimeoutMs)
{
    if (Socket < 0)
        return SocketWait::Failed;
    pollfd p{static_cast<int>(Socket), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, TimeoutMs);
    } while (rc < 0 && errno == EINTR);
    // POLLNVAL means the descriptor is not open.
    if (rc < 0 || (p.revents & POLLNVAL))
        return SocketWait::Failed;
    return rc == 0 ? SocketWait::Quiet : SocketWait::Readable;
}

bool socketConnected(long long Socket)
{
    if (Socket < 0)
        return false;
    const int fd = static_cast<int>(Socket);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return false;
    if (p.revents & POLLIN) {
        // An idle connection has nothing to read; a readable socket at rest
        // holds the peer's close (or its last words before it).
        char byte = 0;
        // MSG_PEEK leaves the byte for the real reader; 0 is the peer's close.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0)
            return false;
    }
    return true;
}

void shutdownSocket(long long Socket)
{
    if (Socket >= 0)
        ::shutdown(static_cast<int>(Socket), SHUT_RDWR);
}

bool peerHasEnded(long long Socket)
{
    if (Socket < 0)
        return false;
#ifdef POLLRDHUP
    constexpr short ended = POLLRDHUP | POLLHUP | POLLERR;
#else
    constexpr short ended = POLLHUP | POLLERR;
#endif
    pollfd p{static_cast<int>(Socket), static_cast<short>(POLLIN | ended), 0};
    // POLLIN is asked for, but only the end flags decide the result.
    return ::poll(&p, 1, 0) > 0 && (p.revents & ended);
}

EndedConnection::~EndedConnection()
{
    // Closing the far end ends the stream seen through the taken-over number.
    if (far_ >= 0)
        ::close(static_cast<int>(far_));
}

bool EndedConnection::TakeOver(long long Socket)
{
    // A second takeover is refused while one is held.
    if (Socket < 0 || far_ >= 0)
        return false;
    const int fd = static_cast<int>(Socket);
    const int flags = ::fcntl(fd, F_GETFL);
    int pair[2] = {-1, -1};
    if (flags < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // The duplicate keeps the TCP connection reachable after dup2 places the pair's end under the
    // original number.
    const int tcp = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // The local stream behaves as the socket did (blocking or not) and is
    // not inherited either.
    if (tcp < 0 || ::fcntl(pair[0], F_SETFL, flags) != 0 || ::dup2(pair[0], fd) < 0) {
        if (tcp >= 0)
            ::close(tcp);
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::close(pair[0]);
    far_ = pair[1];
    ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    // Everything the peer sent before its end; then the read fails or ends.
    char buffer[64 * 1024];
    for (;;) {
        // Non-blocking: EAGAIN, end of stream or an error all stop the loop.
        const ssize_t n = ::recv(tcp, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        left_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(tcp);
    Feed();
    return true;
}

void EndedConnection::Feed()
{
    if (far_ < 0)
        return;
    const int fd = static_cast<int>(far_);
    // What the library writes goes nowhere.
    char sink[16 * 1024];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    // fed_ counts the bytes of left_ already sent, so a later call resumes where a full buffer
    // stopped this one.
    while (fed_ < left_.size()) {
        const ssize_t n = ::send(fd, left_.data() + fed_, left_.size() - fed_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Returning before the shutdown means end of stream is signalled only after all of left_
        // is through.
        if (n <= 0)
            return;
        fed_ += static_cast<std::size_t>(n);
    }
    if (!finished_) {
        ::shutdown(fd, SHUT_WR);
        finished_ = true;
    }
}

bool isDottedAddress(const std::string& text)
{
    // inet_addr also accepts shortened forms such as "10.1".
    return ::inet_addr(text.c_str()) != INADDR_NONE;
}

std::optional<std::string> lookupIPv4(const std::string& hostName)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (hostName.empty() || ::getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    std::optional<std::string> result;
    // Only the first result is used.
    if (found != nullptr && found->ai_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
            result = text;
    }
    ::freeaddrinfo(found);
    return result;
}

} // namespace sys
