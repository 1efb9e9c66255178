#include "DialogService.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>

namespace {

struct State {
    DialogService::Responder responder;
    QList<DialogService::Request> requests;
};

State& state()
{
    static State s;
    return s;
}

// Records the request; answers it through the responder when one is set.
bool answeredByResponder(const DialogService::Request& request, DialogService::Answer& answer)
{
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
    QMessageBox box(QMessageBox::Question, QApplication::applicationName(), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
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
    request.title = title.isEmpty() ? prompt : title;
    Answer answer;
    if (answeredByResponder(request, answer))
        return answer.accepted ? answer.folder : QString();
    // Qt's own dialog, so that the instruction can be shown at its top.
    QFileDialog dialog(parent, request.title, startFolder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::LookIn, prompt);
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
    Answer answer;
    if (answeredByResponder(request, answer))
        return answer.accepted;
    QPrintDialog dialog(printer, parent);
    return dialog.exec() == QDialog::Accepted;
}

void DialogService::SetResponder(Responder responder)
{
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
    return DialogService::Confirm(QApplication::activeWindow(), Message);
}
