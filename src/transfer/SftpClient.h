#pragma once
// One SFTP session (libssh) that stays open between calls: password and
// keyboard-interactive login, host keys checked against a known_hosts file,
// directory listings and pipelined downloads. Every wait lets the caller's
// idle hook run, so the window stays live and a cancel is seen at once; a
// peer that sends nothing for StallSeconds ends the call with an error.

#include "SettingsTable.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class QIODevice;
struct sftp_dir_struct;

// Raised by every failing operation of the client; the message says what failed.
class ESftpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The server's file cannot be the listed one: no retry brings it.
class ESftpRefused : public ESftpError {
public:
    using ESftpError::ESftpError;
};
// A file longer than its listed size; a file that is no regular file (a
// FIFO, a device, a folder); a listing with too many entries.
class ESftpTooLong : public ESftpRefused {
public:
    using ESftpRefused::ESftpRefused;
};
class ESftpNotAFile : public ESftpRefused {
public:
    using ESftpRefused::ESftpRefused;
};
class ESftpTooManyEntries : public ESftpError {
public:
    using ESftpError::ESftpError;
};

struct SftpEntry {
    QString Name;
    QByteArray RawName; // the bytes the server sent
    qint64 Size = 0;
    QDateTime Modified; // UTC; invalid when the server gave none
    bool IsDirectory = false;
    int FileType = 0;        // SSH_FILEXFER_TYPE_*
    quint32 Permissions = 0; // POSIX mode bits
};

class SftpClient final {
public:
    // A transfer that brings less than this over a span of StallSeconds fails.
    static constexpr qint64 MinimumBytesPerSecond = 1024;
    SftpClient();
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    QString Address;
    QString Username;
    QString Password;
    int Port = 22;
    QString KnownHostsFile; // OpenSSH format; a host seen first is added
    int StallSeconds = DefaultTransferStallSeconds; // no data this long fails the call
    // Whether a download's MaxBytes is the listed size (else a limit of the
    // file's kind), as its failure names it.
    bool MaxBytesListed = true;

    // Called when the server has refused every offered login.
    std::function<void()> OnAuthenticationFailed;
    // Called while waiting; returns true when the caller wants to stop.
    std::function<bool()> OnIdle;
    // Called after each entry a listing receives (the window stays alive);
    // true stops the listing, which then fails.
    std::function<bool()> OnListing;
    // Called after each piece of a download with the file size (-1 when the
    // server gives none) and the bytes received so far; true cancels.
    std::function<bool(qint64 Total, qint64 Current)> OnProgress;

    void Open();
    void Close();
    bool Active() const;
    // Whether the transport still looks up: no error seen on it and, without
    // waiting, no end of stream or failure pending on its socket.
    bool TransportUp() const;
    // Whether the server has answered a request since ClearReplySeen (a
    // session opened by Open has).
    bool ReplySeen() const { return FReplySeen; }
    void ClearReplySeen() { FReplySeen = false; }

    // Opens Path as a directory (raises when it cannot). The handle is kept
    // for a ListDirectory of the same path that comes next, and closed
    // before any other request; asked again for the path it holds, it asks
    // the server nothing.
    void OpenDirectory(const QString& Path);
    // Whether the last ListDirectory failed after the directory was open,
    // so that only part of it (maybe none) was received.
    bool ListingCutShort() const { return FListingCutShort; }
    // Appends the entries of the directory to Entries; on an error the
    // entries read so far stay.
    // Raises ESftpTooManyEntries past MaxEntries (-1: no limit).
    void ListDirectory(const QString& Path, QList<SftpEntry>& Entries, int MaxEntries = -1);
    // Writes the remote file to Sink. Returns the size received, which is
    // the server's size of the file when it gives one.
    // With MaxBytes >= 0 the file must have exactly that many bytes: a larger
    // one fails before or as soon as it passes them (ESftpTooLong). Only a
    // regular file is read, a link to one included (ESftpNotAFile).
    qint64 DownloadFile(const QString& Remote, QIODevice& Sink, qint64 MaxBytes = -1);
    // The same from byte From of the remote file on: Sink receives the bytes
    // at their offsets in the file, so a partial file continues where it
    // ends. OnProgress counts from From.
    qint64 DownloadFile(const QString& Remote, QIODevice& Sink, qint64 From, qint64 MaxBytes);
    // What the server says of one file (size and modification time).
    SftpEntry StatFile(const QString& Remote);
    // After a download that failed: how many bytes from the start of the
    // file Sink holds without a gap, and whether the failure was the
    // connection's (lost, reset, or silent for StallSeconds) rather than the
    // server's answer or the local file's.
    qint64 ContiguousBytes() const { return FContiguous; }
    bool LastFailureWasNetwork() const { return FNetworkFailure; }

    // The text of the last status reply or disconnect message the server sent.
    QString LastServerMessage() const;

    // How many read requests a download keeps outstanding, and their size.
    // A server may answer a request with fewer bytes than asked; the rest is
    // then asked for again and written at its own offset, so Sink must be
    // seekable. The first short reply sets the size of the requests that
    // follow, and more of them go out so that as many bytes stay on their way.
    // The default is the largest read OpenSSH answers in one reply: fewer,
    // larger requests cost less per byte on both sides.
    static constexpr quint32 DefaultChunkSize = 255 * 1024;
    int PipelineDepth = 4;
    quint32 ChunkSize = DefaultChunkSize;

private:
    struct Session;
    std::unique_ptr<Session> d;
    QString FLastServerMessage;
    qint64 FContiguous = 0;
    bool FNetworkFailure = false;
    bool FListingCutShort = false;
    bool FReplySeen = false;

    [[noreturn]] void fail(const QString& What);
    // What, saying so when the server has closed the connection.
    QString lostOr(const QString& What) const;
    void connectSession();
    void checkHostKey();
    void authenticate();
    void requireOpen() const;
    void noteReply(bool Answered);
    // Opens Path as a directory, or fails naming the stall when Stalled says
    // the server went silent.
    sftp_dir_struct* openDirectory(const QString& Path, const std::function<bool()>& Stalled);
    // Closes the directory OpenDirectory kept open, if any.
    void releaseHeldDirectory();
};
