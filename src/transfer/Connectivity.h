#pragma once
// Whether the Internet can be reached.

#include <QString>

struct ProbeTarget {
    QString host;
    int port = 0;
};

// "host" or "host:port" ("[v6]:port" too); DefaultPort when none is given.
ProbeTarget ParseProbeTarget(const QString& Text, int DefaultPort);

// The probe servers, "host" or "host:port" each; the owner takes them from
// the settings (ProbeHttpServer, ProbeFtpServer).
struct ProbeServers {
    QString Http;
    QString Ftp;
};

// True when the system reports a connection, else when the probe server of
// the chosen kind answers within 10 s.
bool IsInternetReachable(bool UseHttp, const ProbeServers& Servers);
