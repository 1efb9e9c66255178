#pragma once
// The release notes of one run: a read-only rich-text document on the
// wizard's Connect page that gathers, in the order the updates are
// processed, a title block and per update a numbered heading followed by
// that update's notes file (or a line saying there is none). It can be
// printed and shown again, filling the main panel, after the run.
//
// The main window owns one of these together with the widgets it works on
// and wires its actions to ActionPrintExecute and
// ActionViewReleaseNotesExecute; nothing is connected here. The catalogue
// lookup, the status bar and the download are the window's (folder scanner,
// status bar) and reach this class as the callbacks in Services.
//
// The window's side, in short:
//   Notes = new ReleaseNotesAssembly({ReleaseNotes, RzLabelConnect, ActionPrint, RzPanelMain, TempRtf},
//                                    {FindInFiles, SetStatusText, BeginTransferDisplay, FetchFromFolder}, this);
//   Notes->SequenceTitle = SequenceTitle;
//   ... if (ReleaseNotesCount == 0) Notes->PrepareReleaseNotes();
//       Notes->AddReleaseNotesHeading(++ReleaseNotesCount, Text);
//       Notes->AppendReleaseNotes(updatesFolder, N);   // may throw EReleaseNotesError
//   LogUpdateResult reads Notes->ReleaseNotesFile; FormDestroy calls
//   DeleteReleaseNotesWorkFiles(). FetchFromFolder gets the listed name and
//   asks the scanner for it as for the update file itself (HTTPS: the name
//   alone; otherwise RemoteFolder + PathSeparator + name).

#include <QAction>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextEdit>
#include <QTextCharFormat>

#include <functional>
#include <optional>
#include <stdexcept>

// Raised by AppendReleaseNotes when a listed notes file cannot be loaded
// after its download; the calling sequence's guard fails the run.
class EReleaseNotesError : public std::runtime_error {
public:
    explicit EReleaseNotesError(const QString& Message);
    QString Message() const { return FMessage; }

private:
    QString FMessage;
};

// A row of the folder catalogue: the name as the source lists it and its size.
struct ListedFile {
    QString FileName;
    qint64 Size = 0;
};

class ReleaseNotesAssembly final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReleaseNotesAssembly)

public:
    struct Widgets {
        QTextEdit* ReleaseNotes = nullptr; // the document on the Connect page
        QLabel* RzLabelConnect = nullptr;  // the heading above it
        QAction* ActionPrint = nullptr;    // shown once notes are prepared
        QWidget* RzPanelMain = nullptr;    // the view action shows the notes over it
        QTextEdit* TempRtf = nullptr;      // scratch editor; made (hidden) here when null
    };
    struct Services {
        // FILES by FILE_NAME, ignoring case: the listed row, or nothing.
        std::function<std::optional<ListedFile>(const QString& Name)> FindListedFile;
        std::function<void(const QString& Text)> SetStatusText;
        std::function<void(qint64 Total)> BeginTransferDisplay;
        // Fetches the listed file from the folder in force to LocalPath; its
        // result does not matter (a failed download leaves no file).
        std::function<void(const QString& ListedName, const QString& LocalPath)> DownloadFile;
    };

    // Notes larger than this are not fetched and count as missing.
    static constexpr qint64 MaxReleaseNotesBytes = qint64(16) << 20;

    ReleaseNotesAssembly(const Widgets& Parts, Services Calls, QObject* Parent = nullptr);
    ~ReleaseNotesAssembly() override;

    // Local path of the current update's notes; empty when it has none.
    QString ReleaseNotesFile;
    // "Update" or "Download", for the title block.
    QString SequenceTitle = QStringLiteral("Update");

    void PrepareReleaseNotes();
    // Number: the window's ReleaseNotesCount, counted up before each heading.
    void AddReleaseNotesHeading(int Number, const QString& Text);
    // Folder ends with a separator. Throws EReleaseNotesError (see above).
    void AppendReleaseNotes(const QString& Folder, const QString& FileName);
    void ActionPrintExecute(QObject* Sender);
    void ActionViewReleaseNotesExecute(QObject* Sender);

    QTextEdit* ReleaseNotes() const { return FReleaseNotes; }
    QTextEdit* TempRtf() const { return FTempRtf; }

    // The notes name of an update file: its extension replaced by ".rtf".
    static QString NotesFileName(const QString& FileName);
    // A file name without any path: no separator, drive colon or dot folder.
    static bool IsPlainFileName(const QString& Name);
    // Arial 14, bold or regular: the format of the program's own lines.
    static QTextCharFormat NotesFormat(bool Bold);
    // Adds Text as a line at the end of Editor in Format (CR LF inside the
    // text starts further lines) and leaves the insertion point at the end.
    static void AddLine(QTextEdit* Editor, const QString& Text, const QTextCharFormat& Format);
    // The current date and time as the workstation writes them.
    static QString WorkstationDateTime();

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    // Guarded: the window may destroy its widgets before this object.
    QPointer<QTextEdit> FReleaseNotes;
    QPointer<QLabel> FLabelConnect;
    QPointer<QAction> FActionPrint;
    QPointer<QWidget> FPanelMain;
    QPointer<QTextEdit> FTempRtf;
    bool FOwnsTempRtf = false;
    Services FCalls;
};

// Deletes the release-notes work files RELEASE.RTF and TEMP.TXT from the
// current folder when present (done when the main window is destroyed).
void DeleteReleaseNotesWorkFiles();
