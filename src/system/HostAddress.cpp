/*
 * Turns a host name into IPv4 text: a dotted address passes through unchanged, otherwise the
 * looked-up address is returned, otherwise Fallback.
 */
#include "HostAddress.h"

#include "Utilities.h"
#include "os/Network.h"

QString ResolveHostAddress(const QString& HostName, const QString& Fallback)
{
    const std::string name = toNative(HostName);
    if (sys::isDottedAddress(name))
        return HostName;
    if (const auto address = sys::lookupIPv4(name))
        return fromNative(*address);
    return Fallback;
}
