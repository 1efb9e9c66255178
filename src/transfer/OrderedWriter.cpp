/*
 * Keeps a file growing only at its end while pieces arrive in any order. Take trims whatever lies
 * below FEnd, parks a piece that starts past FEnd in FAhead, and writes one that starts at FEnd,
 * then drains the parked pieces the new end reaches. The private write seeks to the start offset
 * once, then only appends and advances FEnd.
 */
#include "OrderedWriter.h"

#include <QIODevice>

OrderedWriter::OrderedWriter(QIODevice& Sink, quint64 From) : FSink(Sink), FEnd(From) {}

bool OrderedWriter::write(const char* Data, qint64 Count)
{
    if (!FPlaced) {
        if (FSink.pos() != static_cast<qint64>(FEnd) && !FSink.seek(static_cast<qint64>(FEnd)))
            return false;
        FPlaced = true;
    }
    if (FSink.write(Data, Count) != Count)
        return false;
    FEnd += static_cast<quint64>(Count);
    return true;
}

bool OrderedWriter::Take(quint64 Offset, const char* Data, uint32_t Count)
{
    // What lies below the end is written already.
    if (Offset < FEnd) {
        // With FEnd 100, 30 bytes at offset 90 skip 10 and go on as 20 bytes at 100; 10 bytes at
        // offset 90 are dropped whole.
        const quint64 skip = FEnd - Offset;
        if (skip >= Count)
            return true;
        Offset = FEnd;
        Data += skip;
        Count -= static_cast<uint32_t>(skip);
    }
    if (Count == 0)
        return true;
    if (Offset > FEnd) {
        auto [it, added] = FAhead.try_emplace(Offset, Data, static_cast<qsizetype>(Count));
        if (!added) {
            // Another piece from the same offset: the longer one stays.
            if (static_cast<uint32_t>(it->second.size()) >= Count)
                return true;
            FWaiting -= static_cast<quint64>(it->second.size());
            it->second = QByteArray(Data, static_cast<qsizetype>(Count));
        }
        FWaiting += Count;
        return true;
    }
    if (!write(Data, Count))
        return false;
    // The pieces that now continue the file follow it.
    while (!FAhead.empty() && FAhead.begin()->first <= FEnd) {
        auto node = FAhead.extract(FAhead.begin());
        const QByteArray& piece = node.mapped();
        FWaiting -= static_cast<quint64>(piece.size());
        const quint64 pieceEnd = node.key() + static_cast<quint64>(piece.size());
        if (pieceEnd <= FEnd)
            continue;
        const quint64 skip = FEnd - node.key();
        if (!write(piece.constData() + skip, static_cast<qint64>(pieceEnd - FEnd)))
            return false;
    }
    return true;
}
