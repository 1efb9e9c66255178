// The program entry of marlowen with the user played by the test, for the
// runs that need a dialog answered: the folder dialog of "Set Local Update
// Source" answers MARLOWEN_TEST_LOCAL_ROOT. Without Unattended=TRUE the
// "user" presses Update Software once the window is up (unless the program
// presses it itself after a restart) and Exit once the Finish page shows.
// Everything else is the real program: window, sequences, self-update.

#include "DialogService.h"
#include "Dm.h"
#include "FormMain.h"
#include "ProcessStart.h"
#include "Utilities.h"
#include "os/Network.h"

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <memory>

int main(int argc, char** argv)
{
    InitializeProcessValues(argc, argv);
    if (!CreateSingleInstanceMutex(QStringLiteral("Tarnweld"), ProgramFolder))
        return 0;
    if (!sys::startNetworking())
        return 1;
    const bool unattended = ParamValue(QStringLiteral("Unattended")) == QStringLiteral("TRUE");
    const bool restart = ParamValue(QStringLiteral("Restart")) == QStringLiteral("TRUE");
    int status = 0;
    {
        QApplication app(argc, argv);
        const QString root = qEnvironmentVariable("MARLOWEN_TEST_LOCAL_ROOT");
        DialogService::SetResponder([root](const DialogService::Request& request) {
            DialogService::Answer answer;
            answer.accepted = request.kind == DialogService::Kind::FolderBrowser && !root.isEmpty();
            answer.folder = root;
            return answer;
        });
        dm = new Tdm();
        if (!dm->CreationError().isEmpty()) {
            status = 3;
        } else {
            auto form = std::make_unique<TFormMain>();
            if (form->StartupFailed()) {
                status = 3;
            } else {
                if (!restart)
                    form->ActionUpdateLocal->trigger();
                form->show();
                form->activateWindow();
                if (!unattended) {
                    if (!restart)
                        QTimer::singleShot(100, form.get(), [&form] { form->RzBitBtnUpdate->click(); });
                    auto* exit = new QTimer(form.get());
                    QObject::connect(exit, &QTimer::timeout, form.get(), [&form] {
                        if (form->MainPageName() == QStringLiteral("Finish"))
                            form->ActionExit->trigger();
                    });
                    exit->start(100);
                }
                const int loop = app.exec();
                status = unattended ? form->ExitStatus() : loop;
            }
            form.reset();
        }
        delete dm;
        dm = nullptr;
    }
    sys::stopNetworking();
    ReleaseSingleInstanceMutex();
    return status;
}
