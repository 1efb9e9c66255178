#pragma once
// Host names to IPv4 addresses, at the Qt level (os/Network.h below does the
// lookup itself).

#include <QString>

// HostName itself when it is a dotted IPv4 address, else its first IPv4
// address, else Fallback.
QString ResolveHostAddress(const QString& HostName, const QString& Fallback);
