#pragma once
// TFormUpdateHistory: the workstation's update history as a grid, newest row
// selected, with the release notes stored with the selected row below it.
// Worded as a download history for the DOS host. Rows can be deleted only
// with Shift+Delete (and, in development mode, all of them with Shift+A)
// after a warning that this is for support staff; every deletion is logged.

#include <QDialog>
#include <QPointer>
#include <QSize>
#include <QSplitter>

#include <functional>

class QLabel;
class QPushButton;
class QTableView;
class QTextEdit;
class QFrame;
class tDBGridModel;

// The release-notes splitter: a 7-pixel size bar that drags live and hides
// or shows the notes panel when clicked.
class tSizePanelSplitter final : public QSplitter {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(tSizePanelSplitter)
public:
    explicit tSizePanelSplitter(QWidget* Parent = nullptr);
    // Hides the panel below the bar, or shows it again at its last height.
    void TogglePanel();
    bool PanelHidden() const;

protected:
    QSplitterHandle* createHandle() override;

private:
    int FRestoreHeight = 0;
};

class TFormUpdateHistory final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFormUpdateHistory)
public:
    // What the sizing rules read from the screen.
    struct tScreenMetrics {
        double PixelsPerInch = 96;
        // The full-screen client area: the screen less the taskbar and a caption.
        QRect FullScreenClient;
    };
    // Where the metrics come from; tests replace it.
    static std::function<tScreenMetrics()> ScreenMetrics;
    static tScreenMetrics SystemScreenMetrics();

    explicit TFormUpdateHistory(QWidget* Owner = nullptr);

    // Height of the release-notes panel below the size bar.
    int NotesPaneHeight() const;
    void SetNotesPaneHeight(int Height);

    QLabel* HeaderPanel = nullptr;
    QTableView* DBGridUpdateHistory = nullptr;
    tDBGridModel* GridModel = nullptr;
    tSizePanelSplitter* RzSizePanelReleaseNotes = nullptr;
    QTextEdit* RzDBRichEditReleaseNotes = nullptr;
    QFrame* RzDialogButtonsReleaseNotes = nullptr;
    QPushButton* ButtonClose = nullptr;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void FormCreate();
    void FormShow();
    void FormResize();
    void FitColumns();
    // Answers Shift+Delete and Shift+A; never consumes the key.
    void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
    bool DosHost() const;
    QString EntryWord() const;
    void LogDeletionLines();
    void DeleteSelectedEntry();
    void DeleteAllEntries();
    void ShowReleaseNotes();
    void SelectGridRow(int Row);
    void GridCurrentRowChanged(int Row);

    int FInitialNotesHeight = 0;
    bool FShownOnce = false;
    bool FSyncingGrid = false;
    QByteArray FShownNotes;
    bool FNotesLoaded = false;
};

// The viewer of the main window, made on first use and kept until its owner
// goes.
extern QPointer<TFormUpdateHistory> FormUpdateHistory;

// View Update History: lets pending events run, makes the viewer once (owned
// by Owner) and shows it modally.
void ShowUpdateHistory(QWidget* Owner);
