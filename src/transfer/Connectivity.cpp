/*
 * Parses probe server settings and decides whether the Internet is reachable. The system's own
 * report is trusted first, unless the test variable turns it off. Otherwise the HTTP or FTP probe
 * server is tried through sys::connectProbeTarget with a 10-second timeout.
 */
#include "Connectivity.h"

#include "Utilities.h"
#include "os/Network.h"
#include "os/ProcessEnvironment.h"

namespace {

constexpr int ProbeTimeoutSeconds = 10;

} // namespace

ProbeTarget ParseProbeTarget(const QString& Text, int DefaultPort)
{
    const QString text = Text.trimmed();
    ProbeTarget target{text, DefaultPort};
    qsizetype colon = -1;
    // Bracketed IPv6 form, for instance "[::1]:8080", gives host "::1" and port 8080. Without a
    // closing bracket the host stays the whole trimmed text.
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close > 0) {
            target.host = text.mid(1, close - 1);
            // A port counts only when its colon directly follows the bracket.
            colon = text.indexOf(QLatin1Char(':'), close) == close + 1 ? close + 1 : -1;
        }
    } else if (text.count(QLatin1Char(':')) == 1) {
        colon = text.indexOf(QLatin1Char(':'));
        target.host = text.left(colon);
    }
    if (colon >= 0) {
        bool ok = false;
        const int port = text.mid(colon + 1).toInt(&ok);
        // A port that is not a number or is outside 1 to 65535, such as "host:0", keeps
        // DefaultPort.
        if (ok && port > 0 && port < 65536)
            target.port = port;
    }
    return target;
}

bool IsInternetReachable(bool UseHttp, const ProbeServers& Servers)
{
    // Any exception from the checks counts as unreachable.
    try {
        // Tests set MARLOWEN_PROBE_TARGETS_ONLY=1 so that the probe servers are
        // what decides, whatever this machine's routes are.
        if (sys::environmentValue("MARLOWEN_PROBE_TARGETS_ONLY") != "1" && sys::systemReportsConnection())
            return true;
        const ProbeTarget target = UseHttp ? ParseProbeTarget(Servers.Http, 80) : ParseProbeTarget(Servers.Ftp, 21);
        // An empty server setting answers false without probing.
        if (target.host.isEmpty())
            return false;
        return sys::connectProbeTarget(toNative(target.host), target.port, UseHttp, ProbeTimeoutSeconds);
    } catch (...) {
        return false;
    }
}
