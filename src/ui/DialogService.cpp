/*
 * Each public dialog method builds a Request describing its dialog and hands it to
 * answeredByResponder, which appends it to the shared record and, when a responder is set, returns
 * the responder's Answer instead of showing anything; otherwise the real Qt dialog is built and
 * run modally. The responder and the request list live in one function-local static, so all
 * callers share them, and they persist until SetResponder or ClearRequests changes them. The
 * elevated flag from IsVistaOrHigher picks the folder and print options for both the recorded
 * request and the shown dialog, so tests see the options the real dialog would get.
 */
#include "DialogService.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QToolButton>

#include "Utilities.h"

namespace {

struct State {
    DialogService::Responder responder;
    QList<DialogService::Request> requests;
};

// The static is constructed on first use, so static initialisation order across files does not
// matter.
State& state()
{
    static State s;
    return s;
}

// Records the request; answers it through the responder when one is set.
bool answeredByResponder(const DialogService::Request& request, DialogService::Answer& answer)
{
    // The request is recorded before the responder check, so requests made while real dialogs are
    // shown also accumulate until ClearRequests.
    state().requests.append(request);
    if (!state().responder)
        return false;
    answer = state().responder(request);
    return true;
}

QMessageBox::Icon boxIcon(DialogService::Icon icon)
{
    switch (icon) {
    case DialogService::Icon::Error: return QMessageBox::Critical;
    case DialogService::Icon::Warning: return QMessageBox::Warning;
    case DialogService::Icon::Information: return QMessageBox::Information;
    case DialogService::Icon::Question: return QMessageBox::Question;
    }
    // Reached only for a value outside the four enumerators, for example one cast from an integer.
    return QMessageBox::NoIcon;
}

} // namespace

void DialogService::ShowMessage(QWidget* parent, const QString& text, Icon icon)
{
    Request request;
    request.kind = Kind::Message;
    request.icon = icon;
    request.text = text;
    Answer answer;
    if (answeredByResponder(request, answer))
        return;
    QMessageBox box(boxIcon(icon), QApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.exec();
}

bool DialogService::Confirm(QWidget* parent, const QString& text)
{
    Request request;
    request.kind = Kind::Confirmation;
    request.icon = Icon::Question;
    request.text = text;
    Answer answer;
    if (answeredByResponder(request, answer))
        return answer.accepted;
    QMessageBox box(QMessageBox::Question, QApplication::applicationName(), text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    return box.exec() == QMessageBox::Yes;
}

QString DialogService::BrowseForFolder(QWidget* parent, const QString& prompt, const QString& startFolder,
                                       const QString& title)
{
    Request request;
    request.kind = Kind::FolderBrowser;
    request.icon = Icon::Information;
    request.text = prompt;
    request.startFolder = startFolder;
    // An empty title falls back to the prompt: prompt "Choose the data folder" with no title gives
    // that text as both the title and the look-in label.
    request.title = title.isEmpty() ? prompt : title;
    const bool elevated = IsVistaOrHigher();
    request.folderOptions = FolderDialogOptions(elevated);
    Answer answer;
    if (answeredByResponder(request, answer))
        return answer.accepted ? answer.folder : QString();
    // Qt's own dialog, so that the instruction can be shown at its top.
    QFileDialog dialog(parent, request.title, startFolder);
    ConfigureFolderDialog(dialog, elevated);
    dialog.setLabelText(QFileDialog::LookIn, prompt);
    // Cancel, or OK with nothing selected, gives an empty string, the same result as a responder
    // answer with accepted false.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

bool DialogService::ChoosePrinter(QWidget* parent, QPrinter* printer)
{
    Request request;
    request.kind = Kind::Print;
    request.icon = Icon::Information;
    request.printer = printer;
    const bool elevated = IsVistaOrHigher();
    request.printOptions = PrintDialogOptions(elevated);
    Answer answer;
    if (answeredByResponder(request, answer))
        return answer.accepted;
    if (elevated && printer)
        printer->setOutputFileName(QString()); // a file name set earlier would still print to that file
    QPrintDialog dialog(printer, parent);
    ConfigurePrintDialog(dialog, elevated);
    return dialog.exec() == QDialog::Accepted;
}

QFileDialog::Options DialogService::FolderDialogOptions(bool elevated)
{
    // Qt's own dialog, so that the instruction shows at its top and the
    // options below hold whatever the desktop's dialog would allow.
    QFileDialog::Options options = QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog;
    // ReadOnly is the only difference the elevated flag makes here; ShowDirsOnly and
    // DontUseNativeDialog are set in both cases.
    if (elevated)
        options |= QFileDialog::ReadOnly;
    return options;
}

QAbstractPrintDialog::PrintDialogOptions DialogService::PrintDialogOptions(bool elevated)
{
    QAbstractPrintDialog::PrintDialogOptions options = QAbstractPrintDialog::PrintPageRange |
                                                       QAbstractPrintDialog::PrintShowPageSize |
                                                       QAbstractPrintDialog::PrintCollateCopies;
    // Print-to-file is added only when not elevated; the other three options are always on.
    if (!elevated)
        options |= QAbstractPrintDialog::PrintToFile;
    return options;
}

void DialogService::ConfigureFolderDialog(QFileDialog& dialog, bool elevated)
{
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(FolderDialogOptions(elevated));
    if (!elevated)
        return;
    // ReadOnly only disables the new-folder button; take it away altogether.
    if (auto* newFolder = dialog.findChild<QToolButton*>(QStringLiteral("newFolderButton")))
        newFolder->hide();
}

void DialogService::ConfigurePrintDialog(QPrintDialog& dialog, bool elevated)
{
    dialog.setOptions(PrintDialogOptions(elevated));
}

void DialogService::SetResponder(Responder responder)
{
    // An empty responder brings back real dialogs, because answeredByResponder tests it for
    // emptiness.
    state().responder = std::move(responder);
}

const QList<DialogService::Request>& DialogService::Requests()
{
    return state().requests;
}

void DialogService::ClearRequests()
{
    state().requests.clear();
}

bool ConfirmYesNo(const QString& Message)
{
    // Parented to whichever window is active, which is null when no window of the application is
    // active; a set responder still receives the request.
    return DialogService::Confirm(QApplication::activeWindow(), Message);
}
