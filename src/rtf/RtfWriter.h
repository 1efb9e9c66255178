#pragma once
// Writes a stretch of a text document as rich text, in the subset that the
// reader reads back (fonts, sizes, bold, italic, underline, strike-out,
// colours, alignment and indents, tabs, line breaks), so that a round trip
// keeps the formatting. This is what "selection-only" streaming hands on.

#include <QByteArray>

class QTextCursor;
class QTextDocument;

namespace rtf {

// The cursor's selection as an RTF document; a paragraph end inside the
// selection becomes \par. Without a selection the result holds no text.
QByteArray WriteRtf(const QTextCursor& Selection);

// The whole document as RTF.
QByteArray WriteRtf(const QTextDocument* Document);

} // namespace rtf
