#pragma once
// Whether the Internet can be reached, and host names to IPv4 addresses.

#include <QString>

struct ProbeTarget {
    QString host;
    int port = 0;
};

// "host" or "host:port" ("[v6]:port" too); DefaultPort when none is given.
ProbeTarget ParseProbeTarget(const QString& Text, int DefaultPort);

// True when the system reports a connection, else when the probe server of
// the chosen kind (ProbeHttpServer or ProbeFtpServer) answers within 10 s.
bool IsInternetReachable(bool UseHttp);

// HostName itself when it is a dotted IPv4 address, else its first IPv4
// address, else Fallback.
QString ResolveHostAddress(const QString& HostName, const QString& Fallback);
