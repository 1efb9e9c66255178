#pragma once
// One SFTP session (libssh) that stays open between calls: password and
// keyboard-interactive login, host keys checked against a known_hosts file,
// directory listings and pipelined downloads. Every wait lets the caller's
// idle hook run, so the window stays live and a cancel is seen at once; a
// peer that sends nothing for StallSeconds ends the call with an error.

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class QIODevice;

// Raised by every failing operation of the client; the message says what failed.
class ESftpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SftpEntry {
    QString Name;
    qint64 Size = 0;
    QDateTime Modified; // UTC; invalid when the server gave none
    bool IsDirectory = false;
    int FileType = 0;        // SSH_FILEXFER_TYPE_*
    quint32 Permissions = 0; // POSIX mode bits
};

class SftpClient final {
public:
    SftpClient();
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    QString Address;
    QString Username;
    QString Password;
    int Port = 22;
    QString KnownHostsFile; // OpenSSH format; a host seen first is added
    int StallSeconds = 60;  // no data this long fails the call

    // Called when the server has refused every offered login.
    std::function<void()> OnAuthenticationFailed;
    // Called while waiting; returns true when the caller wants to stop.
    std::function<bool()> OnIdle;
    // Called after each piece of a download with the file size (-1 when the
    // server gives none) and the bytes received so far; true cancels.
    std::function<bool(qint64 Total, qint64 Current)> OnProgress;

    void Open();
    void Close();
    bool Active() const;

    // Opens Path as a directory and closes the handle again.
    void OpenDirectory(const QString& Path);
    // Appends the entries of the directory to Entries; on an error the
    // entries read so far stay.
    void ListDirectory(const QString& Path, QList<SftpEntry>& Entries);
    // Writes the remote file to Sink. Returns the size received, which is
    // the server's size of the file when it gives one.
    qint64 DownloadFile(const QString& Remote, QIODevice& Sink);
    // The same from byte From of the remote file on: Sink receives the bytes
    // at their offsets in the file, so a partial file continues where it
    // ends. OnProgress counts from From.
    qint64 DownloadFile(const QString& Remote, QIODevice& Sink, qint64 From);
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
    // A server may answer a request with fewer bytes than asked (OpenSSH
    // caps a read at about 255 KiB); the rest is then asked for again and
    // written at its own offset, so Sink must be seekable.
    static constexpr quint32 DefaultChunkSize = 64 * 1024;
    int PipelineDepth = 16;
    quint32 ChunkSize = DefaultChunkSize;

private:
    struct Session;
    std::unique_ptr<Session> d;
    QString FLastServerMessage;
    qint64 FContiguous = 0;
    bool FNetworkFailure = false;

    [[noreturn]] void fail(const QString& What);
    void connectSession();
    void checkHostKey();
    void authenticate();
    void requireOpen() const;
};
