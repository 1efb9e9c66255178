#pragma once
// Writes a download whose pieces arrive in any order (pipelined reads, a
// short reply's rest asked for again) so that the file only ever grows at
// its end: a piece that does not continue what is written waits in memory
// until the bytes before it have come. Whenever the transfer stops, a cut,
// a failing reply or a killed process, the file holds the server's bytes
// without a gap, and End says how far exactly.

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <map>

class QIODevice;

class OrderedWriter final {
public:
    // The bytes go to Sink from offset From of the file on.
    OrderedWriter(QIODevice& Sink, quint64 From);

    // Takes Count bytes at Offset of the file: written at once when they
    // continue the file, else kept until they do. Bytes below End are
    // written already and are not taken again. False when a write (or the
    // seek before the first one) failed; nothing is counted for it.
    bool Take(quint64 Offset, const char* Data, uint32_t Count);

    // Where the bytes written to Sink end: every byte below has been written.
    quint64 End() const { return FEnd; }
    // The bytes received beyond a gap, waiting in memory.
    quint64 Waiting() const { return FWaiting; }

private:
    bool write(const char* Data, qint64 Count);

    QIODevice& FSink;
    quint64 FEnd;
    quint64 FWaiting = 0;
    bool FPlaced = false;
    std::map<quint64, QByteArray> FAhead; // by offset
};
