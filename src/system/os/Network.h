#pragma once
// Network services: Windows Sockets start-up, the system's own view of the
// connection, a probe connection to a public server, and IPv4 resolution.

#include <cstddef>
#include <optional>
#include <string>

namespace sys {

// Starts Windows Sockets (version 1.1); always true on POSIX.
bool startNetworking();
void stopNetworking();

// Windows: InternetGetConnectedState. POSIX: an interface that is up and
// carries a default route.
bool systemReportsConnection();

// Windows: InternetOpenA/InternetConnectA to host:port with the HTTP or FTP
// service (anonymous login for FTP). POSIX: a TCP connection to host:port
// within timeoutSeconds.
bool connectProbeTarget(const std::string& host, int port, bool http, int timeoutSeconds);

// Milliseconds since the connected TCP socket Socket last received data
// (any bytes, whole packets of the protocol above or not); -1 when the
// system cannot tell (Windows) or the socket is none.
long long msSinceDataReceived(long long Socket);

// A connected socket a library hands out (libssh's ssh_get_fd): a file
// descriptor on POSIX, a SOCKET on Windows; -1 stands for none.
enum class SocketWait { Readable, Quiet, Failed };
// Waits up to TimeoutMs for Socket to hold data or the peer's close.
SocketWait waitReadable(long long Socket, int TimeoutMs);
// False when the socket is none, has failed, or holds the peer's close or
// reset; a connection at rest with nothing to read is up. Reads nothing.
bool socketConnected(long long Socket);
// Shuts both directions of Socket down: a call blocked on it returns an
// error. The socket itself stays open for its owner to close.
void shutdownSocket(long long Socket);

// Whether the peer of the connected TCP socket Socket has ended the
// connection, closed or reset (seen without waiting; false when the system
// cannot tell).
bool peerHasEnded(long long Socket);

// What the peer of an ended TCP connection sent before the end still lies in
// the system's receive queue, but a write on the socket now fails, and a
// library that closes its socket at a failed write loses those bytes. An
// EndedConnection takes the socket's place under the same number: a local
// stream that yields exactly the bytes received before the end and then
// ends, and takes every write without failing (and drops it). The stream
// closes with the object.
class EndedConnection final {
public:
    EndedConnection() = default;
    ~EndedConnection();
    EndedConnection(const EndedConnection&) = delete;
    EndedConnection& operator=(const EndedConnection&) = delete;

    // Takes Socket's place, reading what it received. False, and nothing
    // changed, when that cannot be done (Windows).
    bool TakeOver(long long Socket);
    // Moves more of the received bytes into the stream, as far as it has
    // room; called before each read of the socket.
    void Feed();
    // The bytes received before the end.
    unsigned long long Received() const { return left_.size(); }

private:
    long long far_ = -1; // the stream's other end
    std::string left_;
    std::size_t fed_ = 0;
    bool finished_ = false;
};

// True when inet_addr accepts the text as an IPv4 address.
bool isDottedAddress(const std::string& text);
// The first IPv4 address of a host name in dotted form; nullopt when the
// lookup fails.
std::optional<std::string> lookupIPv4(const std::string& hostName);

} // namespace sys
