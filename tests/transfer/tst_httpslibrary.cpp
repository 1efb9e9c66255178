// libcurl is loaded at the first HTTPS request. Where it cannot be loaded,
// every request fails with an error that names the library and the
// system's reason; nothing crashes and nothing is sent. CTest starts this
// test with LD_LIBRARY_PATH on a folder whose libcurl.so.4 is no library.
// Windows loads libcurl.dll from the program's own folder only: there the
// test runs a copy of itself from a folder whose libcurl.dll is no library.

#include "HttpsClient.h"

#include <QtTest>

class TestHttpsLibrary : public QObject {
    Q_OBJECT

private slots:
    void unloadableLibraryFailsEveryRequestWithItsReason()
    {
#ifdef Q_OS_WIN
        if (qgetenv("MARLOWEN_UNLOADABLE_CURL") != "1") {
            runCopyBesideUnloadableLibrary();
            return;
        }
        const QString library = QStringLiteral("libcurl.dll: ");
#else
        const QString library = QStringLiteral("unloadable-libcurl/libcurl.so.4");
#endif
        HttpsClient client;
        for (int request = 1; request <= 2; ++request) {
            try {
                client.Get(QStringLiteral("https://127.0.0.1:9/kelta32/files.txt"));
                QFAIL("a request was made without libcurl");
            } catch (const EHttpsError& e) {
                const QString what = QString::fromUtf8(e.what());
                QVERIFY2(what.startsWith("Unable to load the HTTPS library: "), qPrintable(what));
                QVERIFY2(what.contains(library), qPrintable(what));
                // The system's reason follows, whole.
                QVERIFY2(what.size() > what.indexOf(library) + library.size() + 2, qPrintable(what));
                QVERIFY2(!what.contains(QLatin1String("%1")), qPrintable(what));
            }
        }
    }

private:
#ifdef Q_OS_WIN
    void runCopyBesideUnloadableLibrary()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QDir own(QCoreApplication::applicationDirPath());
        for (const QString& name : own.entryList({QStringLiteral("*.dll")}, QDir::Files)) {
            if (name.compare(QLatin1String("libcurl.dll"), Qt::CaseInsensitive) != 0)
                QVERIFY(QFile::copy(own.filePath(name), folder.filePath(name)));
        }
        QFile fake(folder.filePath(QStringLiteral("libcurl.dll")));
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write("not a library\n");
        fake.close();
        const QString copy = folder.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MARLOWEN_UNLOADABLE_CURL"), QStringLiteral("1"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(folder.path());
        const QString report = folder.filePath(QStringLiteral("report.txt"));
        p.start(copy, {QStringLiteral("unloadableLibraryFailsEveryRequestWithItsReason"), QStringLiteral("-o"),
                       report + QStringLiteral(",txt")});
        QVERIFY(p.waitForFinished(60000));
        QFile text(report);
        const QByteArray output = text.open(QIODevice::ReadOnly) ? text.readAll() : p.readAll();
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestHttpsLibrary::unloadableLibraryFailsEveryRequestWithItsReason()"),
                 output.constData());
    }
#endif
};

QTEST_GUILESS_MAIN(TestHttpsLibrary)
#include "tst_httpslibrary.moc"
