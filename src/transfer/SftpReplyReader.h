#pragma once
// The replies to a download's read requests, parsed from the bytes of the
// SFTP channel as they arrive (protocol version 3: DATA or STATUS). The data
// goes on to OnData from wherever the bytes lie, so a reply is never copied
// whole; only a header split between two pieces is gathered.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

class SftpReplyReader final {
public:
    struct Request {
        uint32_t id = 0;
        quint64 offset = 0;
        uint32_t length = 0;
    };
    struct Finished {
        Request request;
        uint32_t received = 0; // 0 with endOfFile
        bool endOfFile = false;
    };
    // A STATUS reply longer than this is taken for a malformed one.
    static constexpr uint32_t MaxStatusLength = 64 * 1024;

    // Receives each piece of a reply's data at its offset in the file; may
    // throw (a failed write, a size limit passed).
    std::function<void(quint64 Offset, const char* Data, uint32_t Count)> OnData;

    // The requests on their way, until their reply is complete. A reply may
    // answer any of them.
    std::deque<Request> Pending;
    // Replies completed since the caller last cleared this, in arrival order.
    std::vector<Finished> Done;

    // Takes all of Data. Never throws: what goes wrong is kept below, and
    // from then on replies are still followed but their data is dropped
    // (after a malformed reply nothing more is read at all).
    void Feed(const char* Data, size_t Count) noexcept;
    // Drop the data of the replies still to come (the download has ended).
    void Discard() { FDiscard = true; }
    // Whether no reply is part-way through.
    bool BetweenReplies() const { return FStage == Stage::Header && FHave == 0; }

    // The first failure of OnData.
    std::exception_ptr WriteFailure;
    // A status other than end of file: its code and the server's text.
    bool StatusFailed = false;
    uint32_t StatusCode = 0;
    QString StatusMessage;
    // A reply that does not fit its request or the protocol.
    bool Malformed = false;
    QString MalformedWhy;

    bool Failed() const { return WriteFailure || StatusFailed || Malformed; }

private:
    enum class Stage { Header, Data, Status };
    void malformed(const QString& Why);
    bool findRequest(uint32_t Id);
    void complete(uint32_t Received, bool EndOfFile);
    void finishStatus();

    Stage FStage = Stage::Header;
    unsigned char FHeader[13] = {};
    uint32_t FHave = 0;
    Request FCurrent;
    uint32_t FLeft = 0;
    uint32_t FGot = 0;
    QByteArray FStatus;
    bool FDiscard = false;
};
