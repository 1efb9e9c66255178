/*
 * Parses the replies to pipelined read requests as the bytes arrive. Feed runs a three-stage
 * machine (header, data, status) that matches each reply by id to a request in Pending and passes
 * data straight to OnData at that request's offset. complete then moves each reply from Pending to
 * Done. A status other than end of file, a throwing OnData, or a malformed reply is recorded
 * rather than thrown. The first two leave later replies framed but their data dropped, while a
 * malformed reply stops Feed at once.
 */
#include "SftpReplyReader.h"

#include <algorithm>

namespace {

// Reply types and the end-of-file status of SFTP version 3.
constexpr unsigned char FxpStatus = 101;
constexpr unsigned char FxpData = 103;
constexpr uint32_t FxEof = 1;

uint32_t bigEndian32(const unsigned char* P)
{
    // Reads four bytes most significant first, as SFTP encodes its uint32 fields; 00 00 03 F1
    // gives 1009.
    return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | uint32_t(P[3]);
}

} // namespace

void SftpReplyReader::malformed(const QString& Why)
{
    Malformed = true;
    MalformedWhy = Why;
}

bool SftpReplyReader::findRequest(uint32_t Id)
{
    // A reply may answer any pending request, not only the oldest; the match is copied so its
    // offset and length outlive the erase in complete.
    const auto it = std::find_if(Pending.begin(), Pending.end(), [Id](const Request& R) { return R.id == Id; });
    if (it == Pending.end())
        return false;
    FCurrent = *it;
    return true;
}

void SftpReplyReader::complete(uint32_t Received, bool EndOfFile)
{
    const uint32_t id = FCurrent.id;
    // Every caller reaches here only after findRequest matched this id, so the erase always has an
    // element to remove.
    Pending.erase(std::find_if(Pending.begin(), Pending.end(), [id](const Request& R) { return R.id == id; }));
    // A data reply always has Received above zero, since zero-length data is taken as end of file.
    if (!EndOfFile && Received == 0)
        return; // a failing status
    Done.push_back({FCurrent, Received, EndOfFile});
}

void SftpReplyReader::finishStatus()
{
    // FStatus begins at the status code, because type and id were read as the header; it holds at
    // least 4 bytes, as shorter status replies are refused.
    const auto* body = reinterpret_cast<const unsigned char*>(FStatus.constData());
    const uint32_t code = bigEndian32(body);
    if (code == FxEof) {
        complete(0, true);
        return;
    }
    complete(0, false);
    // Any other status ends the download; the first one is kept.
    if (!StatusFailed) {
        StatusFailed = true;
        StatusCode = code;
        const auto size = static_cast<uint32_t>(FStatus.size());
        if (size >= 8) {
            const uint32_t length = bigEndian32(body + 4);
            // The message is a length-prefixed string after the code; a length past the bytes held
            // sets no message.
            if (length <= size - 8)
                StatusMessage = QString::fromUtf8(FStatus.constData() + 8, static_cast<qsizetype>(length));
        }
    }
    FDiscard = true;
}

void SftpReplyReader::Feed(const char* Data, size_t Count) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(Data);
    const unsigned char* const end = p + Count;
    while (p < end && !Malformed) {
        const auto available = static_cast<size_t>(end - p);
        if (FStage == Stage::Data) {
            // A reply's data may span several Feed calls; FGot keeps the position inside it, so
            // each piece lands at its own offset.
            const auto n = static_cast<uint32_t>(std::min<size_t>(FLeft, available));
            if (!FDiscard) {
                try {
                    OnData(FCurrent.offset + FGot, reinterpret_cast<const char*>(p), n);
                } catch (...) {
                    WriteFailure = std::current_exception();
                    FDiscard = true;
                }
            }
            p += n;
            FGot += n;
            FLeft -= n;
            if (FLeft == 0) {
                FStage = Stage::Header;
                complete(FGot, false);
            }
            continue;
        }
        if (FStage == Stage::Status) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(FLeft, available));
            FStatus.append(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n));
            p += n;
            FLeft -= n;
            if (FLeft == 0) {
                FStage = Stage::Header;
                finishStatus();
            }
            continue;
        }
        // Length, type and request id; a DATA reply adds its data length.
        const uint32_t want = FHave >= 5 && FHeader[4] == FxpData ? 13 : 9;
        const auto n = static_cast<uint32_t>(std::min<size_t>(want - FHave, available));
        std::copy(p, p + n, FHeader + FHave);
        p += n;
        FHave += n;
        if (FHave < want)
            continue;
        if (FHave == 9 && FHeader[4] == FxpData)
            continue; // the data length is still to come
        FHave = 0;
        const uint32_t length = bigEndian32(FHeader);
        const unsigned char type = FHeader[4];
        const uint32_t id = bigEndian32(FHeader + 5);
        if (type != FxpData && type != FxpStatus) {
            malformed(QStringLiteral("a reply of type %1 to a read").arg(type));
            break;
        }
        if (!findRequest(id)) {
            malformed(QStringLiteral("a reply to request %1, which is not on its way").arg(id));
            break;
        }
        if (type == FxpData) {
            const uint32_t dataLength = bigEndian32(FHeader + 9);
            // length counts type, id and data length (9 bytes) plus the data: 1000 bytes of data
            // make 1009; more data than asked would write past the request.
            if (dataLength > FCurrent.length || length != 9 + dataLength) {
                malformed(QStringLiteral("%1 bytes of data for a read of %2").arg(dataLength).arg(FCurrent.length));
                break;
            }
            FGot = 0;
            FLeft = dataLength;
            if (dataLength == 0)
                complete(0, true); // no data: the end of the file
            else
                FStage = Stage::Data;
            continue;
        }
        // A status needs type, id and a 4-byte code; the cap keeps a corrupt length from growing
        // FStatus without bound.
        if (length < 9 || length > MaxStatusLength) {
            malformed(QStringLiteral("a status reply of %1 bytes").arg(length));
            break;
        }
        FStatus.clear();
        FLeft = length - 5;
        FStage = Stage::Status;
    }
}
