/*
 * Checks that a responder installed in DialogService answers every kind of dialog in the user's
 * place, and that each call is recorded as a request, in call order. The responder accepts when
 * the request text contains "yes" and always offers "/chosen". The test then inspects the recorded
 * list and removes the responder.
 */
#include "DialogService.h"

#include <QApplication>
#include <QTest>

class TestDialogService : public QObject {
    Q_OBJECT

private slots:
    void responderAnswersEveryKind();
};

void TestDialogService::responderAnswersEveryKind()
{
    // Empties the record first, so the indexes checked below count only this test's six calls.
    DialogService::ClearRequests();
    DialogService::SetResponder([](const DialogService::Request& r) {
        DialogService::Answer a;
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
    // Six calls were made: one message, two confirmations, two folder requests and one print
    // request. Index 3 is the cancelled folder request, which still carries its start folder.
    QCOMPARE(r.size(), 6);
    QCOMPARE(r[0].kind, DialogService::Kind::Message);
    QCOMPARE(r[0].icon, DialogService::Icon::Error);
    QCOMPARE(r[1].kind, DialogService::Kind::Confirmation);
    QCOMPARE(r[1].icon, DialogService::Icon::Question);
    QCOMPARE(r[3].startFolder, QStringLiteral("/start"));
    QCOMPARE(r[5].kind, DialogService::Kind::Print);
    // An empty function removes the responder again.
    DialogService::SetResponder({});
}

QTEST_MAIN(TestDialogService)
#include "tst_dialogservice.moc"
