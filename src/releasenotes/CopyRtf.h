#pragma once
// Appends formatted text from one rich-text editor to another by streaming
// the source's selection out as rich text and into the destination's
// selection, which the callers keep at the end of the document.

class QTextEdit;

// Copies the selection of Source (all of it when nothing is selected) as
// rich text over the selection of Destination; does nothing when Source
// holds no text. Destination's cursor ends after the copied text.
void CopyRichText(QTextEdit* Source, QTextEdit* Destination);
