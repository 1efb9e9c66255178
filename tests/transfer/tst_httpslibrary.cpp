// libcurl is loaded at the first HTTPS request. Where it cannot be loaded,
// every request fails with an error that names the library and the
// system's reason; nothing crashes and nothing is sent. CTest starts this
// test with LD_LIBRARY_PATH on a folder whose libcurl.so.4 is no library.

#include "HttpsClient.h"

#include <QtTest>

class TestHttpsLibrary : public QObject {
    Q_OBJECT

private slots:
    void unloadableLibraryFailsEveryRequestWithItsReason()
    {
        HttpsClient client;
        for (int request = 1; request <= 2; ++request) {
            try {
                client.Get(QStringLiteral("https://127.0.0.1:9/kelta32/files.txt"));
                QFAIL("a request was made without libcurl");
            } catch (const EHttpsError& e) {
                const QString what = QString::fromUtf8(e.what());
                QVERIFY2(what.startsWith("Unable to load the HTTPS library: "), qPrintable(what));
                QVERIFY2(what.contains("unloadable-libcurl/libcurl.so.4"), qPrintable(what));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpsLibrary)
#include "tst_httpslibrary.moc"
