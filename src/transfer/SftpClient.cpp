#include "SftpClient.h"

#include "TransferSteps.h"

#include <QIODevice>
#include <QTimeZone>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h> // O_RDONLY, which sftp_open takes on every system

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ActivityLog.h"
#include "OrderedWriter.h"
#include "SftpReplyReader.h"
#include "os/Network.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int IdleSliceMs = 16;
// However small the server's replies, no more requests than this are kept
// on their way, and a reply shorter than the smallest size is taken for a
// one-off, not for the server's limit.
constexpr quint64 MaxPipelineDepth = 64;
constexpr quint32 SmallestChunk = 16 * 1024;
// New reads go out only while the file's written end is no further behind
// than this many pipelines: what arrives beyond a gap waits in memory.
constexpr quint64 AheadPipelines = 4;

QByteArray serverPath(const QString& Path)
{
    return Path.toUtf8();
}

// A folder's path as the held directory is compared: without a last "/".
QByteArray folderKey(const QString& Path)
{
    QByteArray key = serverPath(Path);
    while (key.size() > 1 && key.endsWith('/'))
        key.chop(1);
    return key;
}

// Whether the server's attributes leave a regular file possible: a server
// that gives no type (no permissions) is not taken for a special file.
bool isRegular(const sftp_attributes A)
{
    return !(A->flags & SSH_FILEXFER_ATTR_PERMISSIONS) || A->type == SSH_FILEXFER_TYPE_REGULAR;
}

// A blocking libssh call can wait forever on a peer that stopped in the
// middle of a packet. The guard shuts the socket down when nothing has
// arrived for the stall time, which makes the waiting call return an error.
class StallGuard final {
public:
    // With MinimumBytes > 0 it also fires when fewer bytes than that arrived
    // over a whole stall time (progress()), a trickle as much as silence.
    StallGuard(long long Fd, int Seconds, qint64 MinimumBytes = 0)
        : fd(Fd), period(std::chrono::seconds(Seconds > 0 ? Seconds : 1)), deadline(Clock::now() + period),
          minimum(MinimumBytes), worker([this] { run(); })
    {
    }
    ~StallGuard()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
    }
    StallGuard(const StallGuard&) = delete;
    StallGuard& operator=(const StallGuard&) = delete;

    void kick()
    {
        std::lock_guard lock(mutex);
        deadline = Clock::now() + period;
        spanBytes = 0;
    }
    void progress(qint64 Bytes)
    {
        if (minimum <= 0) {
            kick();
            return;
        }
        std::lock_guard lock(mutex);
        spanBytes += Bytes;
    }
    bool fired() const { return hasFired.load(); }
    bool trickled() const { return hasTrickled.load(); }

private:
    void run()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (wake.wait_until(lock, deadline, [this] { return stopping || Clock::now() >= deadline; }) && !stopping) {
                if (minimum > 0 && spanBytes >= minimum) {
                    spanBytes = 0;
                    deadline = Clock::now() + period;
                    continue;
                }
                // Data that came in pieces too small to make up a packet of
                // the protocol above is a trickle too, not silence.
                const long long quiet = fd >= 0 ? sys::msSinceDataReceived(fd) : -1;
                hasTrickled =
                    spanBytes > 0 ||
                    (quiet >= 0 && quiet < std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
                hasFired = true;
                sys::shutdownSocket(fd);
                return;
            }
        }
    }

    long long fd;
    Clock::duration period;
    Clock::time_point deadline;
    qint64 minimum;
    qint64 spanBytes = 0;
    bool stopping = false;
    std::atomic<bool> hasFired{false};
    std::atomic<bool> hasTrickled{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::thread worker;
};

// Hands the SFTP channel's data to a reply reader as each packet arrives,
// from the library's channel buffer, and waits on the session's socket one
// pass at a time. While it is in place nothing else may read the channel.
class ChannelTap final {
public:
    ChannelTap(ssh_session Session, ssh_channel Channel, SftpReplyReader& Reader)
        : session(Session), channel(Channel), reader(Reader), event(ssh_event_new())
    {
        callbacks.userdata = this;
        callbacks.channel_data_function = onData;
        ssh_callbacks_init(&callbacks);
        if (!event || ssh_event_add_session(event, session) != SSH_OK ||
            ssh_add_channel_callbacks(channel, &callbacks) != SSH_OK) {
            remove();
            throw ESftpError("Unable to wait for the server's replies");
        }
        installed = true;
    }
    ~ChannelTap() { remove(); }
    ChannelTap(const ChannelTap&) = delete;
    ChannelTap& operator=(const ChannelTap&) = delete;

    // One wait of at most TimeoutMs and what it brought: SSH_AGAIN when
    // nothing came, SSH_ERROR when the socket failed.
    int poll(int TimeoutMs) { return ssh_event_dopoll(event, TimeoutMs); }
    bool up() const
    {
        return ssh_is_connected(session) && !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) &&
               !ssh_channel_is_closed(channel) && !ssh_channel_is_eof(channel);
    }
    void remove()
    {
        if (installed)
            ssh_remove_channel_callbacks(channel, &callbacks);
        installed = false;
        if (event) {
            ssh_event_remove_session(event, session);
            ssh_event_free(event);
            event = nullptr;
        }
    }

private:
    static int onData(ssh_session, ssh_channel, void* Data, uint32_t Length, int IsStderr, void* User)
    {
        // What the server's subsystem writes to standard error is not ours.
        if (!IsStderr)
            static_cast<ChannelTap*>(User)->reader.Feed(static_cast<const char*>(Data), Length);
        return static_cast<int>(Length);
    }

    ssh_session session;
    ssh_channel channel;
    SftpReplyReader& reader;
    ssh_event event;
    ssh_channel_callbacks_struct callbacks{};
    bool installed = false;
};

struct SftpAttributes {
    sftp_attributes a;
    explicit SftpAttributes(sftp_attributes Attributes) : a(Attributes) {}
    ~SftpAttributes() { sftp_attributes_free(a); }
    SftpAttributes(const SftpAttributes&) = delete;
    SftpAttributes& operator=(const SftpAttributes&) = delete;
};

} // namespace

struct SftpClient::Session {
    ssh_session ssh = nullptr;
    sftp_session sftp = nullptr;
    // The directory OpenDirectory opened, kept open for the listing that
    // follows it (the scanner checks a folder, then lists it): the listing
    // then needs neither a second open nor the check's close.
    sftp_dir heldDirectory = nullptr;
    QByteArray heldPath;

    ~Session()
    {
        if (heldDirectory) {
            // Freed here without a close request: the server lets go of
            // the handle with the session.
            ssh_string_free(heldDirectory->handle);
            heldDirectory->handle = nullptr;
            sftp_closedir(heldDirectory);
        }
        if (sftp)
            sftp_free(sftp);
        if (ssh) {
            ssh_disconnect(ssh);
            ssh_free(ssh);
        }
    }
};

SftpClient::SftpClient() = default;

SftpClient::~SftpClient()
{
    Close();
}

bool SftpClient::Active() const
{
    return d && d->sftp;
}

bool SftpClient::TransportUp() const
{
    if (!Active() || !ssh_is_connected(d->ssh))
        return false;
    // An idle session has nothing to read; a readable socket at rest holds
    // the peer's close (or a disconnect message).
    return sys::socketConnected(static_cast<long long>(ssh_get_fd(d->ssh)));
}

QString SftpClient::LastServerMessage() const
{
    return FLastServerMessage;
}

void SftpClient::fail(const QString& What)
{
    QString detail;
    if (d && d->ssh) {
        detail = QString::fromUtf8(ssh_get_error(d->ssh));
        for (const char* prefix : {"SFTP server: ", "SFTP server : "}) {
            const QString p = QString::fromLatin1(prefix);
            if (detail.startsWith(p)) {
                FLastServerMessage = detail.mid(p.size());
                break;
            }
        }
        if (const char* bye = ssh_get_disconnect_message(d->ssh))
            FLastServerMessage = QString::fromUtf8(bye);
    }
    if (detail.isEmpty())
        throw ESftpError(What.toStdString());
    throw ESftpError((What + QStringLiteral(": ") + detail).toStdString());
}

QString SftpClient::lostOr(const QString& What) const
{
    if (d && d->ssh && ssh_is_connected(d->ssh) == 0)
        return What + QStringLiteral(": the server closed the connection");
    return What;
}

void SftpClient::noteReply(bool Answered)
{
    // A handle is an answer; a failed request counts as answered only when
    // the transport is still up and the server sent a status.
    if (Answered) {
        FReplySeen = true;
        return;
    }
    const int status = sftp_get_error(d->sftp);
    if (ssh_is_connected(d->ssh) && status != SSH_FX_OK && status != SSH_FX_CONNECTION_LOST &&
        status != SSH_FX_NO_CONNECTION)
        FReplySeen = true;
}

void SftpClient::requireOpen() const
{
    if (!Active())
        throw ESftpError("The SFTP session is not open");
}

void SftpClient::Close()
{
    d.reset();
}

void SftpClient::Open()
{
    Close();
    FLastServerMessage.clear();
    d = std::make_unique<Session>();
    d->ssh = ssh_new();
    if (!d->ssh)
        throw ESftpError("Unable to create an SSH session");
    ssh_session s = d->ssh;

    const QByteArray host = Address.toUtf8();
    const QByteArray user = Username.toUtf8();
    const QByteArray knownHosts = KnownHostsFile.toLocal8Bit();
    const unsigned int port = static_cast<unsigned int>(Port > 0 ? Port : 22);
    const long timeout = StallSeconds > 0 ? StallSeconds : DefaultTransferStallSeconds;
    const int yes = 1;
    const int no = 0;
    ssh_options_set(s, SSH_OPTIONS_HOST, host.constData());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    if (!user.isEmpty())
        ssh_options_set(s, SSH_OPTIONS_USER, user.constData());
    // Only the program's own known_hosts counts, and no user configuration.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.constData());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.constData());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
    // AES-GCM first: with hardware AES it is the fastest cipher on both ends.
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S,
                    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                    "aes128-ctr,aes192-ctr,aes256-ctr");
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C,
                    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                    "aes128-ctr,aes192-ctr,aes256-ctr");
    // zlib is offered after "none", so a link stays uncompressed unless the
    // server insists on compression.
    for (auto option : {SSH_OPTIONS_COMPRESSION_C_S, SSH_OPTIONS_COMPRESSION_S_C}) {
        if (ssh_options_set(s, option, "none,zlib@openssh.com,zlib") != SSH_OK)
            ssh_options_set(s, option, "none,zlib@openssh.com");
    }

    qCDebug(lcTransferSteps) << "connect";
    connectSession();
    qCDebug(lcTransferSteps) << "host key";
    checkHostKey();
    {
        StallGuard guard(ssh_get_fd(s), StallSeconds);
        qCDebug(lcTransferSteps) << "authenticate";
        authenticate();
        qCDebug(lcTransferSteps) << "SFTP subsystem";
        d->sftp = sftp_new(s);
        if (!d->sftp)
            fail(QStringLiteral("Unable to start the SFTP subsystem"));
        if (sftp_init(d->sftp) != SSH_OK) {
            sftp_free(d->sftp);
            d->sftp = nullptr;
            fail(QStringLiteral("Unable to start the SFTP subsystem"));
        }
    }
    FReplySeen = true;
}

void SftpClient::connectSession()
{
    ssh_session s = d->ssh;
    ssh_set_blocking(s, 0);
    const auto deadline =
        Clock::now() + std::chrono::seconds(StallSeconds > 0 ? StallSeconds : DefaultTransferStallSeconds);
    for (;;) {
        const int rc = ssh_connect(s);
        if (rc == SSH_OK)
            break;
        if (rc == SSH_ERROR)
            fail(QStringLiteral("Unable to connect to %1 port %2").arg(Address).arg(Port));
        const auto fd = static_cast<long long>(ssh_get_fd(s));
        if (fd >= 0) {
            sys::waitReadable(fd, IdleSliceMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(IdleSliceMs));
        }
        if (OnIdle && OnIdle())
            throw ESftpError("Connection cancelled");
        if (Clock::now() > deadline)
            throw ESftpError(QStringLiteral("Timed out connecting to %1 port %2").arg(Address).arg(Port).toStdString());
    }
    ssh_set_blocking(s, 1);
}

void SftpClient::checkHostKey()
{
    ssh_session s = d->ssh;
    QString fingerprint;
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) == SSH_OK) {
        unsigned char* hash = nullptr;
        size_t length = 0;
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
            char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
            if (text) {
                fingerprint = QString::fromLatin1(text);
                ssh_string_free_char(text);
            }
            ssh_clean_pubkey_hash(&hash);
        }
        ssh_key_free(key);
    }
    const QString where = Port == 22 ? Address : QStringLiteral("[%1]:%2").arg(Address).arg(Port);

    switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK: return;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        // As OpenSSH's accept-new: a host seen first is recorded. A key that
        // cannot be recorded could never be checked again, so no password
        // goes to that host.
        if (ssh_session_update_known_hosts(s) != SSH_OK) {
            LogActivity(QStringLiteral("ERROR: The SFTP host key of %1 (%2) could not be recorded in %3; the "
                                       "connection has been refused.")
                            .arg(where, fingerprint, KnownHostsFile));
            throw ESftpError(
                QStringLiteral("The host key of %1 could not be recorded in known_hosts").arg(where).toStdString());
        }
        LogActivity(QStringLiteral("SFTP host key of %1 recorded in known_hosts: %2").arg(where, fingerprint));
        return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        LogActivity(QStringLiteral("ERROR: The SFTP server %1 presented the host key %2, which differs from the "
                                   "key recorded in known_hosts; the connection has been refused.")
                        .arg(where, fingerprint));
        throw ESftpError(QStringLiteral("The host key of %1 does not match known_hosts").arg(where).toStdString());
    case SSH_KNOWN_HOSTS_ERROR: fail(QStringLiteral("Unable to check the host key of %1").arg(where));
    }
    fail(QStringLiteral("Unable to check the host key of %1").arg(where));
}

void SftpClient::authenticate()
{
    ssh_session s = d->ssh;
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS)
        return;
    if (rc == SSH_AUTH_ERROR)
        fail(QStringLiteral("Authentication failed"));
    const int methods = ssh_userauth_list(s, nullptr);
    const QByteArray password = Password.toUtf8();

    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        rc = ssh_userauth_password(s, nullptr, password.constData());
        if (rc == SSH_AUTH_SUCCESS)
            return;
        if (rc == SSH_AUTH_ERROR)
            fail(QStringLiteral("Authentication failed"));
    }
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
            const int prompts = ssh_userauth_kbdint_getnprompts(s);
            for (int i = 0; i < prompts; ++i)
                ssh_userauth_kbdint_setanswer(s, static_cast<unsigned int>(i), password.constData());
            rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        }
        if (rc == SSH_AUTH_SUCCESS)
            return;
        if (rc == SSH_AUTH_ERROR)
            fail(QStringLiteral("Authentication failed"));
    }
    if (OnAuthenticationFailed)
        OnAuthenticationFailed();
    fail(QStringLiteral("Authentication failed"));
}

sftp_dir_struct* SftpClient::openDirectory(const QString& Path, const std::function<bool()>& Stalled)
{
    sftp_dir dir = sftp_opendir(d->sftp, serverPath(Path).constData());
    noteReply(dir != nullptr);
    if (!dir)
        fail(Stalled() ? QStringLiteral("No reply from the server for %1 seconds").arg(StallSeconds)
                       : QStringLiteral("Unable to open the directory %1").arg(Path));
    return dir;
}

void SftpClient::releaseHeldDirectory()
{
    if (!d || !d->heldDirectory)
        return;
    sftp_dir dir = d->heldDirectory;
    d->heldDirectory = nullptr;
    d->heldPath.clear();
    sftp_closedir(dir);
}

void SftpClient::OpenDirectory(const QString& Path)
{
    requireOpen();
    FLastServerMessage.clear();
    // Open already, and not read from since: nothing to ask again.
    if (d->heldDirectory && d->heldPath == folderKey(Path))
        return;
    StallGuard guard(ssh_get_fd(d->ssh), StallSeconds);
    releaseHeldDirectory();
    qCDebug(lcTransferSteps) << "open folder" << Path;
    d->heldDirectory = openDirectory(Path, [&] { return guard.fired(); });
    d->heldPath = folderKey(Path);
}

void SftpClient::ListDirectory(const QString& Path, QList<SftpEntry>& Entries, int MaxEntries)
{
    FListingCutShort = false;
    requireOpen();
    FLastServerMessage.clear();
    StallGuard guard(ssh_get_fd(d->ssh), StallSeconds);
    qCDebug(lcTransferSteps) << "list" << Path;
    sftp_dir dir = nullptr;
    if (d->heldDirectory && d->heldPath == folderKey(Path)) {
        dir = d->heldDirectory;
        d->heldDirectory = nullptr;
        d->heldPath.clear();
    } else {
        releaseHeldDirectory();
        dir = openDirectory(Path, [&] { return guard.fired(); });
    }
    // From here an error leaves the listing part-way.
    FListingCutShort = true;
    while (sftp_attributes raw = sftp_readdir(d->sftp, dir)) {
        guard.kick();
        const SftpAttributes a(raw);
        if (MaxEntries >= 0 && Entries.size() >= MaxEntries) {
            sftp_closedir(dir);
            throw ESftpTooManyEntries(
                QStringLiteral("The directory %1 holds more than %2 entries").arg(Path).arg(MaxEntries).toStdString());
        }
        SftpEntry e;
        e.RawName = QByteArray(a.a->name ? a.a->name : "");
        e.Name = QString::fromUtf8(a.a->name);
        if (a.a->flags & SSH_FILEXFER_ATTR_SIZE)
            e.Size = static_cast<qint64>(a.a->size);
        if (a.a->flags & SSH_FILEXFER_ATTR_ACMODTIME)
            e.Modified = QDateTime::fromSecsSinceEpoch(a.a->mtime, Qt::UTC);
        e.FileType = a.a->type;
        e.IsDirectory = a.a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        if (a.a->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
            e.Permissions = a.a->permissions;
        Entries << e;
        if (OnListing && OnListing()) {
            sftp_closedir(dir);
            throw ESftpError(QStringLiteral("The listing of %1 was stopped").arg(Path).toStdString());
        }
    }
    const bool complete = sftp_dir_eof(dir);
    if (!complete) {
        const bool stalled = guard.fired();
        try {
            fail(stalled ? QStringLiteral("No reply from the server for %1 seconds").arg(StallSeconds)
                         : lostOr(QStringLiteral("Unable to read the directory %1").arg(Path)));
        } catch (...) {
            sftp_closedir(dir);
            throw;
        }
    }
    sftp_closedir(dir);
    FListingCutShort = false;
}

qint64 SftpClient::DownloadFile(const QString& Remote, QIODevice& Sink, qint64 MaxBytes)
{
    return DownloadFile(Remote, Sink, 0, MaxBytes);
}

SftpEntry SftpClient::StatFile(const QString& Remote)
{
    requireOpen();
    FNetworkFailure = false;
    StallGuard guard(ssh_get_fd(d->ssh), StallSeconds);
    releaseHeldDirectory();
    qCDebug(lcTransferSteps) << "stat" << Remote;
    sftp_attributes a = sftp_stat(d->sftp, serverPath(Remote).constData());
    noteReply(a != nullptr);
    if (!a) {
        FNetworkFailure = guard.fired() || !ssh_is_connected(d->ssh);
        fail(QStringLiteral("Unable to open %1").arg(Remote));
    }
    SftpAttributes held(a);
    SftpEntry entry;
    entry.Name = Remote;
    entry.Size = (a->flags & SSH_FILEXFER_ATTR_SIZE) ? static_cast<qint64>(a->size) : -1;
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME)
        entry.Modified = QDateTime::fromSecsSinceEpoch(a->mtime, QTimeZone::utc());
    entry.FileType = a->type;
    entry.Permissions = a->permissions;
    return entry;
}

qint64 SftpClient::DownloadFile(const QString& Remote, QIODevice& Sink, qint64 From, qint64 MaxBytes)
{
    requireOpen();
    qCDebug(lcTransferSteps) << "fetch" << Remote;
    FLastServerMessage.clear();
    FContiguous = std::max<qint64>(From, 0);
    FNetworkFailure = false;
    const int stallSeconds = StallSeconds > 0 ? StallSeconds : 1;
    StallGuard guard(ssh_get_fd(d->ssh), StallSeconds, MinimumBytesPerSecond * stallSeconds);
    releaseHeldDirectory();
    auto stalledOr = [&](const QString& What) {
        if (!guard.fired())
            return What;
        return guard.trickled()
                   ? QStringLiteral("Less than 1 KiB/s received from the server over %1 seconds").arg(stallSeconds)
                   : QStringLiteral("No data received from the server for %1 seconds").arg(StallSeconds);
    };

    // Only a regular file is opened: a FIFO would hold the server's session
    // until someone writes to it, and a device never ends. What the path
    // names, links followed, is asked first; the open handle is asked again.
    const auto notAFile = [&] {
        return ESftpNotAFile(QStringLiteral("%1 is not a regular file on the server").arg(Remote).toStdString());
    };
    if (sftp_attributes a = sftp_stat(d->sftp, serverPath(Remote).constData())) {
        noteReply(true);
        const bool regular = isRegular(a);
        sftp_attributes_free(a);
        if (!regular)
            throw notAFile();
    }
    sftp_file file = sftp_open(d->sftp, serverPath(Remote).constData(), O_RDONLY, 0);
    noteReply(file != nullptr);
    if (!file)
        fail(stalledOr(QStringLiteral("Unable to open %1").arg(Remote)));

    using Request = SftpReplyReader::Request;
    SftpReplyReader replies;
    std::deque<Request>& pending = replies.Pending;
    std::deque<Request> gaps; // parts of short replies still to fetch
    quint32 chunk = ChunkSize > 0 ? ChunkSize : DefaultChunkSize;
    // In place only while reads are on their way: the library's own
    // requests (stat, close) read their replies themselves.
    std::optional<ChannelTap> tap;

    quint64 nextOffset = 0;
    // Sink gets the file's bytes in order: what it holds is what was written.
    OrderedWriter writer(Sink, static_cast<quint64>(FContiguous));
    auto contiguous = [&] { return static_cast<qint64>(writer.End()); };
    // Once the server's side of the connection has ended (closed or reset,
    // the line cut), what it sent before still waits to be read; libssh
    // would drop it at its first write on the dead socket (a read request,
    // a window adjustment). A local stream then takes the socket's place
    // and yields those bytes to their end, and no more reads are asked for.
    std::optional<sys::EndedConnection> ended;
    bool endedTried = false;
    // Looked at before every read of the socket and every request written.
    auto watchEnd = [&] {
        if (ended) {
            ended->Feed();
        } else if (!endedTried && sys::peerHasEnded(ssh_get_fd(d->ssh))) {
            endedTried = true;
            ended.emplace();
            if (!ended->TakeOver(ssh_get_fd(d->ssh)))
                ended.reset();
        }
    };
    // One pass of the session's socket: what arrived is parsed as it comes.
    auto pass = [&](int TimeoutMs) {
        watchEnd();
        const int rc = tap->poll(TimeoutMs);
        if (rc == SSH_ERROR || !tap->up())
            fail(stalledOr(lostOr(QStringLiteral("The connection was lost while reading %1").arg(Remote))));
        return rc;
    };
    // Replies still on their way belong to this handle; they are read before
    // it is closed so that the session's next request finds none of them.
    auto closeFile = [&] {
        if (!file)
            return;
        replies.Discard();
        bool clean = !guard.fired() && !replies.Malformed && (tap || pending.empty());
        try {
            while (clean && (!pending.empty() || !replies.BetweenReplies()) && !replies.Malformed && !guard.fired())
                pass(IdleSliceMs);
        } catch (const ESftpError&) {
            clean = false;
        }
        clean = clean && pending.empty() && replies.BetweenReplies() && !replies.Malformed && !guard.fired();
        pending.clear();
        tap.reset();
        if (!clean) {
            // Part of a reply may still lie in the channel: the session
            // cannot be trusted for another request.
            sys::shutdownSocket(static_cast<long long>(ssh_get_fd(d->ssh)));
        }
        sftp_close(file);
        file = nullptr;
    };
    try {
        qint64 size = -1;
        if (sftp_attributes a = sftp_fstat(file)) {
            if (a->flags & SSH_FILEXFER_ATTR_SIZE)
                size = static_cast<qint64>(a->size);
            const bool regular = isRegular(a);
            sftp_attributes_free(a);
            if (!regular)
                throw notAFile();
        }
        if (MaxBytes >= 0 && size > MaxBytes)
            throw ESftpTooLong((MaxBytesListed
                                    ? QStringLiteral("The server holds %1 bytes where %2 are listed")
                                    : QStringLiteral("The server holds %1 bytes where at most %2 are allowed"))
                                   .arg(size)
                                   .arg(MaxBytes)
                                   .toStdString());
        // Without a size the file is read one request at a time up to its end.
        const bool sized = size >= 0;
        size_t depth = sized ? static_cast<size_t>(PipelineDepth > 0 ? PipelineDepth : 1) : 1;
        const quint64 inFlight = static_cast<quint64>(chunk) * depth;
        nextOffset = static_cast<quint64>(std::max<qint64>(From, 0));
        qint64 received = 0;
        const qint64 base = static_cast<qint64>(nextOffset);
        qint64 reported = base;
        bool atEnd = false;
        // However the server orders or shortens its replies, what waits in
        // memory for a gap to close stays bounded.
        auto farAhead = [&] { return nextOffset >= writer.End() + inFlight * AheadPipelines; };
        auto issue = [&] {
            if (pending.size() < depth)
                watchEnd();
            while (pending.size() < depth && !ended) {
                Request r;
                if (!gaps.empty()) {
                    r = gaps.front();
                    gaps.pop_front();
                } else if (farAhead()) {
                    break;
                } else if (sized && nextOffset < static_cast<quint64>(size)) {
                    r = {0, nextOffset,
                         static_cast<uint32_t>(std::min<quint64>(chunk, static_cast<quint64>(size) - nextOffset))};
                    nextOffset += r.length;
                } else if (!sized && !atEnd) {
                    r = {0, nextOffset, chunk};
                    nextOffset += r.length;
                } else {
                    break;
                }
                // The library moves its own offset by the requested length
                // before the reply comes; every request is placed explicitly.
                sftp_seek64(file, r.offset);
                const int id = sftp_async_read_begin(file, r.length);
                if (id < 0)
                    fail(stalledOr(lostOr(QStringLiteral("Unable to read %1").arg(Remote))));
                r.id = static_cast<uint32_t>(id);
                pending.push_back(r);
            }
        };
        replies.OnData = [&](quint64 Offset, const char* Data, uint32_t Count) {
            if (MaxBytes >= 0 && base + received + Count > MaxBytes)
                throw ESftpTooLong((MaxBytesListed ? QStringLiteral("The server sent more than the %1 bytes listed")
                                                   : QStringLiteral("The server sent more than the %1 bytes allowed"))
                                       .arg(MaxBytes)
                                       .toStdString());
            if (!writer.Take(Offset, Data, Count))
                throw ESftpError(
                    QStringLiteral("Unable to write the local file: %1").arg(Sink.errorString()).toStdString());
            received += Count;
            guard.progress(Count);
        };
        // A reply that ends the download early: what follows is read and
        // dropped, and then the reason is raised.
        auto raiseFailure = [&] {
            if (replies.WriteFailure)
                std::rethrow_exception(replies.WriteFailure);
            if (replies.StatusFailed) {
                FLastServerMessage = replies.StatusMessage;
                throw ESftpError(QStringLiteral("Unable to read %1: SFTP server: %2")
                                     .arg(Remote, replies.StatusMessage)
                                     .toStdString());
            }
            throw ESftpError(QStringLiteral("Unable to read %1: the server sent %2")
                                 .arg(Remote, replies.MalformedWhy)
                                 .toStdString());
        };

        bool shrank = false;
        tap.emplace(d->ssh, d->sftp->channel, replies);
        issue();
        while (!pending.empty() && !shrank) {
            pass(IdleSliceMs);
            if (replies.Failed())
                raiseFailure();
            for (const SftpReplyReader::Finished& f : replies.Done) {
                const Request& r = f.request;
                if (f.endOfFile) {
                    // End of file where the size said there was more: it shrank.
                    if (sized)
                        shrank = true;
                    atEnd = true;
                    continue;
                }
                if (f.received < r.length) {
                    // A short reply: its missing part is asked for again.
                    const quint64 rest = r.offset + f.received;
                    if (sized)
                        gaps.push_back({0, rest, r.length - f.received});
                    else
                        nextOffset = rest;
                    // Short before the end: this is the most the server
                    // answers at once, and what later requests ask for.
                    if (sized && rest < static_cast<quint64>(size) && f.received < chunk &&
                        f.received >= SmallestChunk) {
                        chunk = f.received;
                        depth = static_cast<size_t>(std::clamp<quint64>(inFlight / chunk, depth, MaxPipelineDepth));
                    }
                }
            }
            replies.Done.clear();
            if (contiguous() != reported) {
                reported = contiguous();
                if (OnProgress && OnProgress(size, reported))
                    throw ESftpError("Transfer cancelled");
            } else {
                // Bytes short of a whole packet, or none: the window stays
                // live all the same.
                if (OnIdle && OnIdle())
                    throw ESftpError("Transfer cancelled");
                if (guard.fired())
                    fail(stalledOr(QString()));
            }
            if (!shrank)
                issue();
        }
        FContiguous = contiguous();
        closeFile();
        if (sized && FContiguous != size) {
            FNetworkFailure = true;
            // Read short because the server's side ended: say so.
            throw ESftpError(lostOr(QStringLiteral("%1 ended after %2 of %3 bytes")
                                        .arg(Remote)
                                        .arg(FContiguous)
                                        .arg(size))
                                 .toStdString());
        }
        return FContiguous - base;
    } catch (...) {
        FNetworkFailure = guard.fired() || !ssh_is_connected(d->ssh);
        FContiguous = contiguous();
        closeFile();
        throw;
    }
}
