#pragma once
// A compact reader for the rich text of release-notes files (what WordPad,
// Word and the rich-edit control write): groups, font and colour tables,
// bold, italic, underline, strike-out, sizes, colours, paragraphs with their
// alignment and indents, line breaks, tabs, \'hh in Windows-1252, \u with
// \uc, \pard and \plain. Pictures, objects and every \* destination are
// skipped. Anything that does not start with "{\rtf" is shown as plain text.
//
// The reader never recurses and bounds everything it keeps (group depth,
// table sizes, numbers), so hostile input cannot crash or stall it.

#include <QByteArray>
#include <QString>

class QTextCursor;
class QTextDocument;

namespace rtf {

// True when the bytes are rich text (optional blanks, then "{\rtf").
bool LooksLikeRtf(const QByteArray& Bytes);

// Inserts RTF at the cursor as rich text, replacing nothing: the first
// paragraph continues the cursor's block, every \par starts a new block.
// The cursor ends after the inserted text.
void InsertRtf(QTextCursor& Cursor, const QByteArray& Rtf);

// Inserts the bytes as plain text: UTF-8 when they are valid UTF-8,
// Windows-1252 otherwise; line ends of any kind start new paragraphs.
void InsertPlainText(QTextCursor& Cursor, const QByteArray& Bytes);

// Replaces the document's content with the bytes: rich text is read as
// such, anything else as plain text; tab stops every half inch. Returns
// true when it was rich text.
bool LoadRichText(QTextDocument* Document, const QByteArray& Bytes);

// Tab stops every half inch, as rich text has them by default.
void SetDefaultTabStops(QTextDocument* Document);

// The text of a Windows-1252 byte (0x80 to 0x9F are the code page's own;
// the five unassigned ones give U+FFFD).
QChar Cp1252ToUnicode(unsigned char Byte);
// The Windows-1252 byte of a character, or 0 when the code page lacks it.
unsigned char UnicodeToCp1252(QChar Ch);

} // namespace rtf
