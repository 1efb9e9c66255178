#pragma once
// Every modal dialog of the program goes through here: message boxes,
// Yes/No confirmations, the folder browser and the print dialog. Tests set
// a responder that answers in place of the user, so no test ever blocks;
// every request is also kept so tests can check what was asked.

#include <QAbstractPrintDialog>
#include <QFileDialog>
#include <QList>
#include <QString>

#include <functional>

class QPrintDialog;
class QPrinter;
class QWidget;

class DialogService final {
public:
    enum class Kind { Message, Confirmation, FolderBrowser, Print };
    enum class Icon { Error, Warning, Information, Question };

    struct Request {
        Kind kind = Kind::Message;
        Icon icon = Icon::Error;
        QString text;                // the message, question or folder-dialog prompt
        QString startFolder;         // folder browser: where it opens
        QString title;               // folder browser: the dialog's title
        QPrinter* printer = nullptr; // print dialog: the printer it sets up
        // The options the dialog is (or would be) shown with.
        QFileDialog::Options folderOptions;
        QAbstractPrintDialog::PrintDialogOptions printOptions;
    };
    struct Answer {
        bool accepted = false; // Yes, OK of the folder or print dialog
        QString folder;        // the chosen folder
    };
    using Responder = std::function<Answer(const Request&)>;

    // A message box with a single OK button.
    static void ShowMessage(QWidget* parent, const QString& text, Icon icon = Icon::Error);
    // Question icon, Yes and No; true exactly for Yes.
    static bool Confirm(QWidget* parent, const QString& text);
    // The chosen folder, or empty when the dialog was cancelled. The dialog
    // carries title (the prompt when empty) and shows prompt as its text.
    static QString BrowseForFolder(QWidget* parent, const QString& prompt, const QString& startFolder,
                                   const QString& title = QString());
    // Sets up printer; false when the dialog was cancelled.
    static bool ChoosePrinter(QWidget* parent, QPrinter* printer);

    // Root's dialogs must not touch files for whoever sits at the desktop:
    // when elevated the folder browser is read-only (no rename, delete or
    // new folder, and never the platform's own dialog, which ignores that)
    // and the print dialog offers no printing to a file.
    static QFileDialog::Options FolderDialogOptions(bool elevated);
    static QAbstractPrintDialog::PrintDialogOptions PrintDialogOptions(bool elevated);
    static void ConfigureFolderDialog(QFileDialog& dialog, bool elevated);
    static void ConfigurePrintDialog(QPrintDialog& dialog, bool elevated);

    // Tests: answer every dialog with responder (none: show real dialogs).
    static void SetResponder(Responder responder);
    static const QList<Request>& Requests();
    static void ClearRequests();
};

// Shows Message with Yes and No; true exactly when the user chooses Yes.
bool ConfirmYesNo(const QString& Message);
