/*
 * Moves formatted text between editors by writing the source selection out as a rich-text stream
 * and reading that stream back in at the destination cursor.
 */
#include "CopyRtf.h"

#include "RtfReader.h"
#include "RtfWriter.h"

#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

void CopyRichText(QTextEdit* Source, QTextEdit* Destination)
{
    if (!Source || !Destination || Source->document()->isEmpty())
        return;
    QTextCursor selection = Source->textCursor();
    if (!selection.hasSelection())
        selection.select(QTextCursor::Document);
    const QByteArray stream = rtf::WriteRtf(selection);

    QTextCursor target = Destination->textCursor();
    // One edit block makes the removal and the insertion a single undo step.
    target.beginEditBlock();
    target.removeSelectedText();
    rtf::InsertRtf(target, stream);
    target.endEditBlock();
    Destination->setTextCursor(target);
}
