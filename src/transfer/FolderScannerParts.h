#pragma once
// What the folder scanner's files (one per transport) share; not for use
// outside the scanner.

#include <QDateTime>
#include <QString>

#include <exception>

namespace scannerparts {

// Pending events run at most this often during a listing or transfer.
constexpr int EventSliceMs = 16;
// How much of an HTTPS body is gathered before it is written.
constexpr qsizetype HttpWriteBytes = 256 * 1024;

inline QString text(const char* Utf8)
{
    return QString::fromUtf8(Utf8);
}

// The class name of an error, as the log lines name it.
QString exceptionClassName(const std::exception& Error);

// The zero date and time of a catalogue row (30 December 1899, midnight).
inline QDateTime zeroDateTime()
{
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0));
}

// A name for a log line: control characters cannot start lines of their own.
QString printable(const QString& S);

// A remote folder as one session names it: forward slashes, no doubled
// separator and no trailing one (the root stays "/").
QString normalizedFolder(QString Folder);

// The lines or entries of one listing that are passed over: each gets one
// warning line, up to MaxWarnings; the rest are counted in one line at the end.
class PassedOver {
public:
    static constexpr int MaxWarnings = 20;
    explicit PassedOver(const QString& Listing) : FListing(Listing) {}
    ~PassedOver();
    PassedOver(const PassedOver&) = delete;
    PassedOver& operator=(const PassedOver&) = delete;
    void Report(const QString& Warning);

private:
    QString FListing;
    int FCount = 0;
};

} // namespace scannerparts
