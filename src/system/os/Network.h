#pragma once
// Network services: Windows Sockets start-up, the system's own view of the
// connection, a probe connection to a public server, and IPv4 resolution.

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

// True when inet_addr accepts the text as an IPv4 address.
bool isDottedAddress(const std::string& text);
// The first IPv4 address of a host name in dotted form; nullopt when the
// lookup fails.
std::optional<std::string> lookupIPv4(const std::string& hostName);

} // namespace sys
