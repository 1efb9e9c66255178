// A hostile update server against the real program: names that would change
// meaning on a command line or on Windows, listings and bodies that lie about
// their sizes. Every installer the server offers except the verified, listed
// one is a script that records its start; none of them may ever run, nothing
// may land outside "updates" but the program's own files, and nothing in
// "updates" may be larger than its listed size.

#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

const QString Site = "site1";

QByteArray installer(const QByteArray& behaviour)
{
    QFile f(SAMPLE_INSTALLER_EXE);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll() + "\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + behaviour;
}

} // namespace

class TestHostileServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    QString program_;
    QString starts_; // every start of a hostile file is appended here
    QByteArray log_;

    void writeFile(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // A file that must never run: a script that records its start.
    QByteArray recorder(const QByteArray& tag) const
    {
        return "#!/bin/sh\necho \"" + tag + " $0 $*\" >> '" + starts_.toUtf8() + "'\n";
    }

    QByteArray starts() const
    {
        QFile f(starts_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool logged(const QByteArray& line) const { return log_.contains(": " + line + "\r\n"); }

    int run(const fixtures::HttpsServer& https)
    {
        QFile::remove(program_ + "https-ca.pem");
        QFile::copy(https.CaFile(), program_ + "https-ca.pem");
        writeFile(program_ + "TARNWELD.INI",
                  QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                                 "UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n[Database]\r\n"
                                 "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                      .arg(https.Port())
                      .toUtf8());
        const int status = dir_->Run({"App=kelta32", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE",
                                      "Ftp=127.0.0.1", "PortHttp=" + QString::number(https.Port()),
                                      "User=" + https.User(), "Pass=" + https.Password()});
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
        return status;
    }

    // Files the run left outside "updates" whose names the server chose.
    QStringList strayFiles(const QStringList& names) const
    {
        QStringList stray;
        QDirIterator it(dir_->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.startsWith(program_ + "updates/"))
                continue;
            if (names.contains(QFileInfo(path).fileName()))
                stray << path;
        }
        return stray;
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        starts_ = dir_->filePath("starts.txt");
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        QVERIFY(dir_->MakeHost());
    }

    void cleanup() { dir_.reset(); }

    // Names listed by the server that are not plain file names: a quote that
    // would split a command line, each character Windows refuses, device
    // names, trailing dots. Each is passed over with a warning and never
    // started; the verified, listed installer still runs.
    void unusableNamesArePassedOver()
    {
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString folder = "ftproot/kelta32/" + Site + "/";
        const QByteArray base = installer("result=0\n");
        QByteArray listing = "20240115 001 Base.EXE|" + QByteArray::number(base.size()) + "\r\n";
        QVERIFY(https.AddFile(folder + "20240115 001 Base.EXE", base));
        // The unsigned files the split command lines would have started.
        QVERIFY(https.AddFile(folder + "version.txt", recorder("version.txt")));
        QVERIFY(https.AddFile(folder + "20240105 001 A.rtf", recorder("notes")));
        QStringList hostile{"version.txt\" 1 x.EXE", "20240105 001 A.rtf\" y.EXE"};
        for (const char c : {'<', '>', '|', '?', '*', ':', '\\', '\t'})
            hostile << QStringLiteral("20240106 001 A%1b.EXE").arg(QLatin1Char(c));
        hostile << "NUL.20240107 003.EXE"
                << "20240107 004 " + QString(200, QLatin1Char('L')) + ".EXE";
        for (const QString& name : hostile) {
            const QByteArray body = recorder(name.toUtf8().toHex());
            QVERIFY(https.AddFile(folder + name, body));
            listing += name.toUtf8() + "|" + QByteArray::number(body.size()) + "\r\n";
        }
        QVERIFY(https.AddFile(folder + "files.txt", listing));

        run(https);
        QVERIFY2(starts().isEmpty(), starts().constData());
        QVERIFY2(logged("Update file installation completed [Result = 0]"), log_.constData());
        const QString flat = fixtures::FlatLog(log_);
        // A "|" ends the name: the rest is no size.
        QVERIFY2(flat.contains("Warning: files.txt line 6 is passed over: its size [b.EXE|"), qPrintable(flat));
        hostile.removeAt(4);
        for (const QString& name : hostile) {
            QVERIFY2(flat.contains("The file [" + QString(name).replace(QLatin1Char('\t'), QLatin1Char('?')) +
                                   "] is not downloaded"),
                     qPrintable(name + "\n" + flat));
        }
        const QStringList inUpdates = QDir(program_ + "updates").entryList(QDir::Files);
        for (const QString& name : hostile)
            QVERIFY2(!inUpdates.contains(name), qPrintable(name));
        QVERIFY2(strayFiles(hostile).isEmpty(), qPrintable(strayFiles(hostile).join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestHostileServer)
#include "tst_hostileserver.moc"
