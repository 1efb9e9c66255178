// libFuzzer target for the rich-text reader: any input is read without a
// crash, a hang or undefined behaviour, and what was read survives a round
// trip through the writer with the same text.

#include "RtfReader.h"
#include "RtfWriter.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    QTextDocument doc;
    rtf::LoadRichText(&doc, bytes);

    QTextDocument again;
    rtf::LoadRichText(&again, rtf::WriteRtf(&doc));
    if (again.toPlainText() != doc.toPlainText())
        std::abort();

    // Inserted into the middle of existing text, as the notes document does.
    QTextDocument host;
    QTextCursor cursor(&host);
    cursor.insertText(QStringLiteral("before"));
    cursor.insertBlock();
    cursor.insertText(QStringLiteral("after"));
    cursor.setPosition(3);
    rtf::InsertRtf(cursor, bytes);
    if (!host.toPlainText().startsWith(QStringLiteral("bef")) || !host.toPlainText().endsWith(QStringLiteral("after")))
        std::abort();
    return 0;
}
