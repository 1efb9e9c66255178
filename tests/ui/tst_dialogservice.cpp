/*
 * Checks the dialog service through its test hooks: a responder function answers each request in
 * place of a real dialog, and the service records every request, which the tests read back in call
 * order. One test drives each dialog kind through the responder. Another applies the service's
 * setup to real Qt file and print dialogs, for a desktop user and an elevated one, and inspects
 * their widgets. A third runs only as root and checks that the service picks the elevated options
 * by itself.
 */
#include "DialogService.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QPrintDialog>
#include <QPrinter>
#include <QTest>
#include <QToolButton>

#include <unistd.h>

class TestDialogService : public QObject {
    Q_OBJECT

private slots:
    void responderAnswersEveryKind();
    void elevatedDialogsCannotTouchFiles_data();
    void elevatedDialogsCannotTouchFiles();
    void requestsCarryTheElevatedOptions();
};

void TestDialogService::responderAnswersEveryKind()
{
    DialogService::ClearRequests();
    DialogService::SetResponder([](const DialogService::Request& r) {
        DialogService::Answer a;
        // Only text containing "yes" is accepted, so "say yes" gives true and "say no" false;
        // "/chosen" is returned as the folder only for "yes, a folder", and "cancelled" gives an
        // empty string.
        a.accepted = r.text.contains(QLatin1String("yes"));
        a.folder = QStringLiteral("/chosen");
        return a;
    });
    DialogService::ShowMessage(nullptr, "Unable to locate critical directory paths");
    QVERIFY(ConfirmYesNo("say yes"));
    QVERIFY(!ConfirmYesNo("say no"));
    QCOMPARE(DialogService::BrowseForFolder(nullptr, "yes, a folder", "/start"), QStringLiteral("/chosen"));
    QCOMPARE(DialogService::BrowseForFolder(nullptr, "cancelled", "/start"), QString());
    QVERIFY(!DialogService::ChoosePrinter(nullptr, nullptr));

    const auto& r = DialogService::Requests();
    // One request per call: the message at 0, the two confirmations at 1 and 2, the two folder
    // browses at 3 and 4, and the printer at 5.
    QCOMPARE(r.size(), 6);
    QCOMPARE(r[0].kind, DialogService::Kind::Message);
    QCOMPARE(r[0].icon, DialogService::Icon::Error);
    QCOMPARE(r[1].kind, DialogService::Kind::Confirmation);
    QCOMPARE(r[1].icon, DialogService::Icon::Question);
    QCOMPARE(r[3].startFolder, QStringLiteral("/start"));
    QCOMPARE(r[5].kind, DialogService::Kind::Print);
    // An empty responder is set so that later tests do not keep answering through this lambda.
    DialogService::SetResponder({});
}

void TestDialogService::elevatedDialogsCannotTouchFiles_data()
{
    QTest::addColumn<bool>("elevated");
    QTest::newRow("desktop user") << false;
    QTest::newRow("elevated") << true;
}

// The real dialogs, set up as the service shows them.
void TestDialogService::elevatedDialogsCannotTouchFiles()
{
    QFETCH(bool, elevated);
    QFileDialog folders(nullptr, QStringLiteral("Pick"), QDir::tempPath());
    DialogService::ConfigureFolderDialog(folders, elevated);
    QCOMPARE(folders.testOption(QFileDialog::ReadOnly), elevated);
    QVERIFY(folders.testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(folders.fileMode(), QFileDialog::Directory);
    // The model and the new-folder button exist only in Qt's own dialog, which the
    // DontUseNativeDialog check above guarantees.
    auto* model = folders.findChild<QFileSystemModel*>();
    QVERIFY(model);
    QCOMPARE(model->isReadOnly(), elevated);
    auto* newFolder = folders.findChild<QToolButton*>(QStringLiteral("newFolderButton"));
    QVERIFY(newFolder);
    QCOMPARE(newFolder->isEnabled(), !elevated);
    QCOMPARE(newFolder->isHidden(), elevated);

    QPrinter printer;
    QPrintDialog print(&printer);
    DialogService::ConfigurePrintDialog(print, elevated);
    QCOMPARE(print.testOption(QAbstractPrintDialog::PrintToFile), !elevated);
    QVERIFY(print.testOption(QAbstractPrintDialog::PrintPageRange));
}

// The process running this test is root: the service must pick the
// elevated set by itself.
void TestDialogService::requestsCarryTheElevatedOptions()
{
    if (::geteuid() != 0)
        QSKIP("needs root");
    DialogService::ClearRequests();
    // A default Answer keeps any real dialog from opening while each request is still recorded.
    DialogService::SetResponder([](const DialogService::Request&) { return DialogService::Answer{}; });
    DialogService::BrowseForFolder(nullptr, QStringLiteral("Pick"), QStringLiteral("/"));
    DialogService::ChoosePrinter(nullptr, nullptr);
    DialogService::SetResponder({});
    const auto& r = DialogService::Requests();
    QCOMPARE(r.size(), 2);
    // These are the same flags the elevated row of the previous test expects.
    QVERIFY(r[0].folderOptions.testFlag(QFileDialog::ReadOnly));
    QVERIFY(r[0].folderOptions.testFlag(QFileDialog::DontUseNativeDialog));
    QVERIFY(!r[1].printOptions.testFlag(QAbstractPrintDialog::PrintToFile));
    QVERIFY(r[1].printOptions.testFlag(QAbstractPrintDialog::PrintPageRange));
}

QTEST_MAIN(TestDialogService)
#include "tst_dialogservice.moc"
