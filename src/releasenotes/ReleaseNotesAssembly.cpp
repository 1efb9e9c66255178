/*
 * Builds the release notes document for one run. The constructor sets up the visible view and a
 * hidden scratch editor. PrepareReleaseNotes writes the title block. Each update then adds a
 * heading and its notes: the scratch editor is cleared, filled and copied onto the end of the
 * view. Notes files are looked up, downloaded and read through the Services callbacks, with names
 * limited to plain file names and sizes limited to MaxReleaseNotesBytes. The builders return early
 * once either editor is gone. After the run the view can be moved over the main panel, where an
 * event filter keeps it sized, and it can be printed.
 */
#include "ReleaseNotesAssembly.h"

#include "ActivityLog.h"

#include "CopyRtf.h"
#include "DialogService.h"
#include "RtfReader.h"
#include "Settings.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QPrinter>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>

// The QString is kept beside the UTF-8 what() text, so Message() returns it without converting
// back.
EReleaseNotesError::EReleaseNotesError(const QString& Message)
    : std::runtime_error(Message.toStdString()), FMessage(Message)
{
}

ReleaseNotesAssembly::ReleaseNotesAssembly(const Widgets& Parts, Services Calls, QObject* Parent)
    : QObject(Parent), FReleaseNotes(Parts.ReleaseNotes), FLabelConnect(Parts.RzLabelConnect),
      FActionPrint(Parts.ActionPrint), FPanelMain(Parts.RzPanelMain), FTempRtf(Parts.TempRtf), FCalls(std::move(Calls))
{
    // The view is the only required widget; every other widget is checked before each use.
    if (!FReleaseNotes)
        throw std::invalid_argument("the release notes need their view");

    // The view: read-only, scroll bars when needed, button-face background,
    // lowered frame, hidden until the first notes are prepared.
    FReleaseNotes->setReadOnly(true);
    FReleaseNotes->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    FReleaseNotes->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Base is the background of the text area, so copying the Button colour into it gives the view
    // a button-face background.
    QPalette palette = FReleaseNotes->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    FReleaseNotes->setPalette(palette);
    FReleaseNotes->setFrameShape(QFrame::StyledPanel);
    FReleaseNotes->setFrameShadow(QFrame::Sunken);
    FReleaseNotes->setVisible(false);
    // These are the same half-inch default tab stops that LoadRichText gives the scratch document,
    // so copied tabs line up alike in both.
    rtf::SetDefaultTabStops(FReleaseNotes->document());
    if (FActionPrint)
        FActionPrint->setVisible(false);

    // When no scratch editor is supplied, one is made without a parent, and FOwnsTempRtf marks it
    // for deletion in the destructor.
    if (!FTempRtf) {
        FTempRtf = new QTextEdit;
        FOwnsTempRtf = true;
    }
    FTempRtf->setReadOnly(true);
    FTempRtf->setLineWrapMode(QTextEdit::NoWrap);
    // Zero size and hidden: the scratch editor only holds text between copies and is never seen.
    FTempRtf->setFixedSize(0, 0);
    FTempRtf->setVisible(false);
}

ReleaseNotesAssembly::~ReleaseNotesAssembly()
{
    // Only ActionViewReleaseNotesExecute installs the filter; removing a filter from a panel that
    // never had it does nothing.
    if (FPanelMain)
        FPanelMain->removeEventFilter(this);
    // Only a scratch editor made here is deleted, because a supplied one belongs to the window.
    // The QPointer reads null if the editor is already destroyed, and deleting null does nothing.
    if (FOwnsTempRtf)
        delete FTempRtf.data();
}

// The extension is the text after the last dot, but only when that dot comes after the last slash
// or backslash. So "upd/v1.2.exe" gives "upd/v1.2.rtf" and "dir.d/readme" gives
// "dir.d/readme.rtf". With no separator, separator is -1 and any dot counts, so ".cfg" gives
// ".rtf".
QString ReleaseNotesAssembly::NotesFileName(const QString& FileName)
{
    const qsizetype separator =
        std::max(FileName.lastIndexOf(QLatin1Char('/')), FileName.lastIndexOf(QLatin1Char('\\')));
    const qsizetype dot = FileName.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > separator ? FileName.left(dot) : FileName;
    return base + QStringLiteral(".rtf");
}

// Rejects empty names, the dot folders, both separators, NUL and the colon, so that appending the
// name to a folder names a file directly in that folder.
bool ReleaseNotesAssembly::IsPlainFileName(const QString& Name)
{
    return !Name.isEmpty() && Name != QLatin1String(".") && Name != QLatin1String("..") &&
           !Name.contains(QLatin1Char('/')) && !Name.contains(QLatin1Char('\\')) && !Name.contains(QChar(0)) &&
           !Name.contains(QLatin1Char(':'));
}

QTextCharFormat ReleaseNotesAssembly::NotesFormat(bool Bold)
{
    QTextCharFormat format;
    format.setFontFamilies(QStringList{QStringLiteral("Arial")});
    format.setFontPointSize(14);
    format.setFontWeight(Bold ? QFont::Bold : QFont::Normal);
    return format;
}

void ReleaseNotesAssembly::AddLine(QTextEdit* Editor, const QString& Text, const QTextCharFormat& Format)
{
    // A cursor of its own at the document end, so the editor's current selection does not matter.
    QTextCursor cursor(Editor->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // An empty last block loses any inherited block format (alignment, indents), so the new line
    // starts plain.
    if (cursor.block().text().isEmpty())
        cursor.setBlockFormat(QTextBlockFormat());
    QString text = Text;
    // CR LF becomes LF before splitting, so "a\r\nb" yields two lines, while a lone CR stays in
    // the text.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Each line after the first opens a new block, and empty lines insert no text. For example,
    // "\r\n" splits into two empty lines and adds two blocks in all, counting the closing one.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            cursor.insertBlock(QTextBlockFormat(), Format);
        if (!lines.at(i).isEmpty())
            cursor.insertText(lines.at(i), Format);
    }
    // The closing block ends the line and leaves the cursor on a fresh empty block for the next
    // AddLine or copy.
    cursor.insertBlock(QTextBlockFormat(), Format);
    cursor.endEditBlock();
    // CopyRichText writes over the destination's own cursor, so that cursor and the typing format
    // are moved to the end; later copies then append after this line.
    Editor->setTextCursor(cursor);
    Editor->setCurrentCharFormat(Format);
}

QString ReleaseNotesAssembly::WorkstationDateTime()
{
    const QLocale locale = QLocale::system();
    const QDateTime now = QDateTime::currentDateTime();
    // The long time format without the time zone that Qt adds to it.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1Char('t'));
    return locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(now.time(), timeFormat.trimmed());
}

void ReleaseNotesAssembly::PrepareReleaseNotes()
{
    if (!FReleaseNotes || !FTempRtf)
        return; // the window is being destroyed
    FReleaseNotes->setVisible(true);
    if (FLabelConnect)
        FLabelConnect->setText(QStringLiteral("Please read the Release Notes while the update is downloading"));
    if (FActionPrint)
        FActionPrint->setVisible(true);

    // An empty line in the view's current format separates the title block from anything already
    // in the view.
    AddLine(FReleaseNotes, QString(), FReleaseNotes->currentCharFormat());
    AddLine(FReleaseNotes, Settings.ProductName + QStringLiteral(" Marlowen Release Notes"), NotesFormat(true));
    AddLine(FReleaseNotes,
            QStringLiteral("(") + SequenceTitle + QStringLiteral(" Performed: ") + WorkstationDateTime() +
                QStringLiteral(")"),
            NotesFormat(false));
    AddLine(FReleaseNotes, QStringLiteral("\r\n"), NotesFormat(false));
}

void ReleaseNotesAssembly::AddReleaseNotesHeading(int Number, const QString& Text)
{
    if (!FReleaseNotes || !FTempRtf)
        return; // the window is being destroyed
    // Clearing first makes CopyRichText take only this heading, because with nothing selected it
    // copies the whole scratch document.
    FTempRtf->clear();
    AddLine(FTempRtf, QStringLiteral("Update #") + QString::number(Number) + QStringLiteral(": ") + Text,
            NotesFormat(true));
    FTempRtf->setCurrentCharFormat(NotesFormat(false));
    CopyRichText(FTempRtf, FReleaseNotes);
    AddLine(FReleaseNotes, QStringLiteral("\r\n"), NotesFormat(false));
}

void ReleaseNotesAssembly::AppendReleaseNotes(const QString& Folder, const QString& FileName)
{
    if (!FReleaseNotes || !FTempRtf)
        return; // the window is being destroyed
    // Cleared first, so the missing and oversized cases leave it empty for whoever reads it after
    // the call.
    ReleaseNotesFile.clear();
    const QString notesName = NotesFileName(FileName);
    // Without a lookup callback, every update counts as having no listed notes.
    std::optional<ListedFile> listed =
        FCalls.FindListedFile ? FCalls.FindListedFile(notesName) : std::optional<ListedFile>();
    // Names from the source never lead out of the updates folder (or the
    // source's folder): one with a path in it counts as not listed.
    if (listed && (!IsPlainFileName(notesName) || !IsPlainFileName(listed->FileName)))
        listed.reset();
    // Notes are read whole into the window: larger ones count as missing.
    const auto tooLarge = [&](const QString& Name) {
        LogActivity(QStringLiteral("Warning: The release notes [%1] are larger than %2 bytes (16 MiB); they are not "
                                   "downloaded.")
                        .arg(Name)
                        .arg(MaxReleaseNotesBytes));
    };
    // The listed size is checked before anything is downloaded.
    if (listed && listed->Size > MaxReleaseNotesBytes) {
        tooLarge(listed->FileName);
        listed.reset();
    }

    // The placeholder line goes through the scratch editor like real notes and is followed by
    // blank lines.
    if (!listed) {
        FTempRtf->clear();
        AddLine(FTempRtf, QStringLiteral("Release notes are unavailable for this update."), NotesFormat(false));
        CopyRichText(FTempRtf, FReleaseNotes);
        AddLine(FReleaseNotes, QStringLiteral("\r\n\r\n"), NotesFormat(false));
        return;
    }

    // Stored under the name the update gives it, fetched under the name the
    // source lists (a case-sensitive server knows only that one).
    ReleaseNotesFile = Folder + notesName;
    if (FCalls.SetStatusText)
        FCalls.SetStatusText(QStringLiteral("Downloading release notes ..."));
    if (FCalls.BeginTransferDisplay)
        FCalls.BeginTransferDisplay(std::max<qint64>(listed->Size, 0));
    // The download's outcome is not checked here; a download that leaves no file shows up as the
    // open failure below.
    if (FCalls.DownloadFile)
        FCalls.DownloadFile(listed->FileName, ReleaseNotesFile);

    QFile file(ReleaseNotesFile);
    // A listed file that cannot be opened throws instead of showing the placeholder.
    if (!file.open(QIODevice::ReadOnly))
        throw EReleaseNotesError(QStringLiteral("Unable to load release notes file [") + ReleaseNotesFile +
                                 QStringLiteral("]: ") + file.errorString());
    // The listing was checked before the download; this check covers the bytes actually on disk,
    // and the oversized copy is deleted.
    if (file.size() > MaxReleaseNotesBytes) {
        // A copy that came out larger than its listing said.
        file.close();
        QFile::remove(ReleaseNotesFile);
        tooLarge(listed->FileName);
        ReleaseNotesFile.clear();
        FTempRtf->clear();
        AddLine(FTempRtf, QStringLiteral("Release notes are unavailable for this update."), NotesFormat(false));
        CopyRichText(FTempRtf, FReleaseNotes);
        AddLine(FReleaseNotes, QStringLiteral("\r\n\r\n"), NotesFormat(false));
        return;
    }
    // Reading at most the cap bounds the buffer even if the file grew after the size check.
    const QByteArray bytes = file.read(MaxReleaseNotesBytes);
    if (file.error() != QFileDevice::NoError)
        throw EReleaseNotesError(QStringLiteral("Unable to load release notes file [") + ReleaseNotesFile +
                                 QStringLiteral("]: ") + file.errorString());
    file.close();

    FTempRtf->clear();
    // LoadRichText parses the bytes as rich text, or inserts them as plain text when they do not
    // start like rich text.
    rtf::LoadRichText(FTempRtf->document(), bytes);
    CopyRichText(FTempRtf, FReleaseNotes);
    AddLine(FReleaseNotes, QStringLiteral("\r\n\r\n"), NotesFormat(false));
}

void ReleaseNotesAssembly::ActionPrintExecute(QObject* Sender)
{
    (void)Sender;
    // Pending events run first, and the view may be gone afterwards, hence the check below.
    QCoreApplication::processEvents();
    if (!FReleaseNotes)
        return;
    QPrinter printer(QPrinter::HighResolution);
    // Cancelling the printer choice prints nothing.
    if (!DialogService::ChoosePrinter(FReleaseNotes->window(), &printer))
        return;
    printer.setDocName(QStringLiteral("Release Notes"));
    FReleaseNotes->print(&printer);
}

void ReleaseNotesAssembly::ActionViewReleaseNotesExecute(QObject* Sender)
{
    (void)Sender;
    // Pending events run first, so both widgets are checked only after that.
    QCoreApplication::processEvents();
    if (!FPanelMain || !FReleaseNotes)
        return;
    // Reparenting and installing the filter happen only on the first call; later calls just refit,
    // raise and focus the view.
    if (FReleaseNotes->parentWidget() != FPanelMain) {
        FReleaseNotes->setParent(FPanelMain);
        FPanelMain->installEventFilter(this);
    }
    FReleaseNotes->setGeometry(FPanelMain->rect());
    FReleaseNotes->raise();
    FReleaseNotes->setVisible(true);
    FReleaseNotes->setFocus();
}

bool ReleaseNotesAssembly::eventFilter(QObject* Watched, QEvent* Event)
{
    // The notes keep filling the main panel when it is resized.
    if (Watched == FPanelMain && Event->type() == QEvent::Resize && FReleaseNotes &&
        FReleaseNotes->parentWidget() == FPanelMain)
        FReleaseNotes->setGeometry(FPanelMain->rect());
    // Events are never consumed, so the panel still handles its own resize.
    return QObject::eventFilter(Watched, Event);
}

// The names are relative, so the files are looked for in the process's current directory at the
// time of the call.
void DeleteReleaseNotesWorkFiles()
{
    for (const QString& name : {QStringLiteral("RELEASE.RTF"), QStringLiteral("TEMP.TXT")}) {
        if (QFile::exists(name))
            QFile::remove(name);
    }
}
