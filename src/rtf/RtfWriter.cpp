/*
 * Turns a text selection into an RTF byte string that the reader in this folder can read back.
 * WriteRtf first walks the blocks the selection touches and clips each fragment to the selection,
 * collecting Paragraph records of block format plus Piece runs of text and character format. It
 * then writes the body, adding each new font family and colour to its table as it meets them. The
 * header with both tables is built last and put in front, because the indexes are only known once
 * the body is done. The document overload selects everything and hands off to the cursor overload.
 */
#include "RtfWriter.h"

#include "RtfReader.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include <algorithm>
#include <cmath>

namespace rtf {

namespace {

// 1440 twips per inch over 96 pixels per inch; a 20-pixel indent becomes \li300.
constexpr double kTwipsPerPixel = 15.0;

// A slice of one fragment, already clipped to the selection, with that fragment's character
// format.
struct Piece {
    QString text;
    QTextCharFormat format;
};

// One block's format and its pieces in order; pieces stay empty for an empty paragraph.
struct Paragraph {
    QTextBlockFormat format;
    QList<Piece> pieces;
};

QByteArray number(long long value)
{
    return QByteArray::number(value);
}

// Text of the document's own characters as RTF: 7-bit ASCII as is,
// Windows-1252 as \'hh, everything else as \uN with one "?" for readers
// that cannot show it.
void appendText(QByteArray& out, const QString& text, bool tableName = false)
{
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u == '\\' || u == '{' || u == '}') {
            // In a font-table name, backslash and braces are dropped rather than escaped.
            if (tableName)
                continue;
            out.append('\\');
            out.append(static_cast<char>(u));
        } else if (tableName && u == ';') {
            continue; // ends a table entry; never part of a font name
        } else if (u == '\t') {
            out.append("\\tab ");
        } else if (u == QChar::LineSeparator) {
            out.append("\\line ");
        } else if (u == QChar::Nbsp) {
            out.append("\\~");
        } else if (u == QChar::SoftHyphen) {
            out.append("\\-");
        } else if (u == 0x2011) {
            out.append("\\_");
        } else if (u < 0x20 || u == QChar::ObjectReplacementCharacter) {
            continue;
        } else if (u < 0x80) {
            out.append(static_cast<char>(u));
        } else if (const unsigned char b = UnicodeToCp1252(ch)) {
            static const char hex[] = "0123456789abcdef";
            out.append("\\'");
            out.append(hex[b >> 4]);
            out.append(hex[b & 0x0F]);
        } else {
            out.append("\\u");
            out.append(number(static_cast<short>(u)));
            out.append('?');
        }
    }
}

// The format's first family when it names one, else the fallback.
QString familyOf(const QTextCharFormat& format, const QString& fallback)
{
    const QStringList families = format.fontFamilies().toStringList();
    if (!families.isEmpty() && !families.first().isEmpty())
        return families.first();
    return fallback;
}

// Centre is tested first, then justify, then right or trailing; anything else, including plain
// left, gives \ql.
QByteArray alignmentWord(Qt::Alignment alignment)
{
    if (alignment & Qt::AlignHCenter)
        return "\\qc";
    if (alignment & Qt::AlignJustify)
        return "\\qj";
    if (alignment & (Qt::AlignRight | Qt::AlignTrailing))
        return "\\qr";
    return "\\ql";
}

// Rounds to the nearest twip, so a margin under 1/30 pixel becomes 0 and its keyword is left out.
long long twips(qreal pixels)
{
    return std::llround(pixels * kTwipsPerPixel);
}

} // namespace

QByteArray WriteRtf(const QTextCursor& Selection)
{
    const QTextDocument* doc = Selection.document();
    QList<Paragraph> paragraphs;
    if (doc && Selection.hasSelection()) {
        const int start = Selection.selectionStart();
        const int end = Selection.selectionEnd();
        for (QTextBlock block = doc->findBlock(start); block.isValid(); block = block.next()) {
            Paragraph para;
            para.format = block.blockFormat();
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (!fragment.isValid())
                    continue;
                // Example: a fragment at 10 with length 8 and a selection from 12 to 15 gives from
                // 12 and to 15, so the piece is mid(2, 3) of the fragment text.
                const int from = std::max(fragment.position(), start);
                const int to = std::min(fragment.position() + fragment.length(), end);
                if (from < to)
                    para.pieces.append(
                        {fragment.text().mid(from - fragment.position(), to - from), fragment.charFormat()});
            }
            paragraphs.append(para);
            // The paragraph mark follows the block's text. When the
            // selection ends right after it, an empty paragraph closes it.
            const int mark = block.position() + block.length() - 1;
            // The selection stops before this block's paragraph mark, so no later block belongs to
            // it.
            if (mark >= end)
                break;
            if (mark + 1 >= end) {
                paragraphs.append(Paragraph{block.next().blockFormat(), {}});
                break;
            }
        }
    }

    const QString defaultFamily = doc ? doc->defaultFont().family() : QStringLiteral("Arial");
    // 12 pt is used when there is no document or its default font is sized in pixels, which gives
    // no point size.
    const qreal defaultSize = doc && doc->defaultFont().pointSizeF() > 0 ? doc->defaultFont().pointSizeF() : 12.0;

    // The default family always sits at index 0, matching \deff0 in the header.
    QStringList fonts{defaultFamily};
    QList<QColor> colors;
    // Alpha is dropped, so colours that differ only in alpha share one entry; indexes start at 1
    // to match the empty first entry written as "{\colortbl ;".
    const auto colorIndex = [&colors](const QColor& c) {
        const QColor opaque(c.red(), c.green(), c.blue());
        qsizetype i = colors.indexOf(opaque);
        if (i < 0) {
            colors.append(opaque);
            i = colors.size() - 1;
        }
        return i + 1; // 0 is "automatic"
    };

    QByteArray body;
    QByteArray lastRun;
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const Paragraph& para = paragraphs.at(p);
        const QTextBlockFormat& bf = para.format;
        // Each paragraph starts over with \pard so no indent or alignment carries over from the
        // one before; zero margins are left out.
        body.append("\\pard");
        body.append(alignmentWord(bf.alignment()));
        if (const long long li = twips(bf.leftMargin()))
            body.append("\\li" + number(li));
        if (const long long ri = twips(bf.rightMargin()))
            body.append("\\ri" + number(ri));
        if (const long long fi = twips(bf.textIndent()))
            body.append("\\fi" + number(fi));
        if (const long long sb = twips(bf.topMargin()))
            body.append("\\sb" + number(sb));
        if (const long long sa = twips(bf.bottomMargin()))
            body.append("\\sa" + number(sa));
        body.append(' ');
        lastRun.clear(); // \pard leaves the character format, but say it again per paragraph
        for (const Piece& piece : para.pieces) {
            const QTextCharFormat& cf = piece.format;
            const QString family = familyOf(cf, defaultFamily);
            qsizetype fontIndex = fonts.indexOf(family);
            if (fontIndex < 0) {
                fonts.append(family);
                fontIndex = fonts.size() - 1;
            }
            const qreal size = cf.fontPointSize() > 0 ? cf.fontPointSize() : defaultSize;
            // \fs counts half-points: 10.5 pt gives \fs21, and 11.25 pt gives 22.5, which llround
            // takes to \fs23.
            QByteArray run = "\\plain\\f" + number(fontIndex) + "\\fs" + number(std::llround(size * 2));
            // Weight 600 (DemiBold) and above count as bold.
            if (cf.fontWeight() >= QFont::DemiBold)
                run.append("\\b");
            if (cf.fontItalic())
                run.append("\\i");
            if (cf.fontUnderline())
                run.append("\\ul");
            if (cf.fontStrikeOut())
                run.append("\\strike");
            // \cf and \highlight are only written when the format sets a brush; otherwise the
            // reader's default colours stay.
            if (cf.foreground().style() != Qt::NoBrush)
                run.append("\\cf" + number(colorIndex(cf.foreground().color())));
            if (cf.background().style() != Qt::NoBrush)
                run.append("\\highlight" + number(colorIndex(cf.background().color())));
            // Every run starts with \plain and so restates the whole character format; it is
            // written only when it differs from the previous piece's run in the same paragraph.
            if (run != lastRun) {
                body.append(run);
                body.append(' ');
                lastRun = run;
            }
            appendText(body, piece.text);
        }
        // \par goes between paragraphs only, so the last one has no mark; RTF readers ignore the
        // CR LF.
        if (p + 1 < paragraphs.size())
            body.append("\\par\r\n");
    }

    QByteArray out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1{\\fonttbl";
    for (qsizetype i = 0; i < fonts.size(); ++i) {
        out.append("{\\f" + number(i) + "\\fnil\\fcharset0 ");
        appendText(out, fonts.at(i), true);
        out.append(";}");
    }
    out.append("}");
    // With no colour table, no piece set a brush, so no \cf or \highlight index was written.
    if (!colors.isEmpty()) {
        out.append("{\\colortbl ;");
        for (const QColor& c : colors)
            out.append("\\red" + number(c.red()) + "\\green" + number(c.green()) + "\\blue" + number(c.blue()) + ";");
        out.append("}");
    }
    out.append("\r\n");
    out.append(body);
    out.append("}\r\n");
    return out;
}

QByteArray WriteRtf(const QTextDocument* Document)
{
    // The cursor only selects here, and the cursor overload takes it const.
    QTextCursor all(const_cast<QTextDocument*>(Document));
    all.select(QTextCursor::Document);
    return WriteRtf(all);
}

} // namespace rtf
