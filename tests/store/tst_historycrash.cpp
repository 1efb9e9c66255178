// The update history survives the process being killed at any moment: a
// child process writes history rows (and catalogue rows between them) and
// reports each row once Post has returned; it is killed with SIGKILL at
// random moments, from its very start (while the table files are being
// made) to the middle of its writes. Afterwards the history must open, be
// intact and hold every reported row.

#include "Dm.h"
#include "ProcessStart.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>

namespace {

int runChild(const QString& folder)
{
    ProgramFolder = folder;
    QDir::setCurrent(folder);
    CommandLineParams = {QStringLiteral("App=kelta32")};
    Tdm d;
    if (!d.CreationError().isEmpty()) {
        std::fprintf(stdout, "ERROR %s\n", qPrintable(d.CreationError()));
        std::fflush(stdout);
        return 2;
    }
    const QByteArray notes = QByteArray("{\\rtf1 ") + QByteArray(3000, 'n') + "}";
    for (int i = 0;; ++i) {
        for (int k = 0; k < 20; ++k) {
            d.TableFiles->Append();
            d.TableFilesFILE_NAME->SetAsString(QStringLiteral("f%1-%2").arg(i).arg(k));
            d.TableFiles->Post();
        }
        const QString name = QStringLiteral("row %1 of pid %2").arg(i).arg(QCoreApplication::applicationPid());
        d.TableUpdateHistory->Append();
        d.TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(name);
        d.TableUpdateHistoryUPDATE_RESULT_ID->SetAsInteger(i % 10);
        d.TableUpdateHistoryRELEASE_NOTES->SetAsBytes(notes);
        d.TableUpdateHistory->Post();
        std::fprintf(stdout, "%lld|%s\n", static_cast<long long>(d.TableUpdateHistoryID->AsLargeInt()),
                     qPrintable(name));
        std::fflush(stdout);
    }
}

} // namespace

class CrashTest : public QObject {
    Q_OBJECT

    // Runs the child in Folder, kills it after DelayMs (counted from the
    // first reported row, or from the start when FromStart), returns the
    // rows it reported as posted.
    QStringList runAndKill(const QString& folder, int delayMs, bool fromStart, qint64* firstRowMs = nullptr)
    {
        QElapsedTimer sinceStart;
        sinceStart.start();
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--child"), folder});
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start();
        if (!child.waitForStarted(10000))
            return {QStringLiteral("ERROR not started")};
        if (!fromStart) {
            QElapsedTimer t;
            t.start();
            while (!child.canReadLine() && t.elapsed() < 20000 && child.state() == QProcess::Running)
                child.waitForReadyRead(100);
            if (firstRowMs)
                *firstRowMs = sinceStart.elapsed();
        }
        QTest::qWait(0);
        QThread::msleep(static_cast<unsigned long>(delayMs));
        child.kill(); // SIGKILL
        child.waitForFinished(10000);
        QStringList lines;
        // (Windows' text-mode output ends its lines with CR LF.)
        for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                lines << QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line);
        return lines;
    }

private slots:
    void historySurvivesSigkill()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = QDir(dir.path()).canonicalPath() + QLatin1Char('/');
        auto* rng = QRandomGenerator::global();
        QStringList reported;
        int rounds = 0;
        int killedEarly = 0;
        qint64 firstRowMs = 0;
        for (int round = 0; round < 14; ++round) {
            // Every fourth round starts on a fresh folder; after the first,
            // which measures how long the child takes to its first row,
            // these are killed before that time, while the files are made.
            const bool fresh = round % 4 == 0;
            const bool measure = round == 0;
            if (fresh) {
                for (const QString& f : QDir(folder).entryList(QDir::Files))
                    QFile::remove(folder + f);
                reported.clear();
            }
            const int delay = fresh && !measure ? static_cast<int>(rng->bounded(std::max<qint64>(firstRowMs, 1)))
                                                : static_cast<int>(rng->bounded(400));
            const QStringList lines = runAndKill(folder, delay, fresh && !measure, measure ? &firstRowMs : nullptr);
            for (const QString& l : lines)
                QVERIFY2(!l.startsWith(QStringLiteral("ERROR")), qPrintable(l));
            reported << lines;
            if (lines.isEmpty())
                ++killedEarly;
            ++rounds;

            // The file opens, is intact and holds every reported row.
            const QString history = folder + QStringLiteral("UPDATE_HISTORY.ADT");
            if (QFile::exists(history)) {
                const QString conn = QStringLiteral("check");
                {
                    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
                    db.setDatabaseName(history);
                    QVERIFY(db.open());
                    QSqlQuery q(db);
                    QVERIFY(q.exec(QStringLiteral("PRAGMA integrity_check")));
                    QVERIFY(q.next());
                    QCOMPARE(q.value(0).toString(), QStringLiteral("ok"));
                }
                QSqlDatabase::removeDatabase(conn);
            } else {
                QVERIFY2(reported.isEmpty(), "rows were reported but there is no history file");
            }
            ProgramFolder = folder;
            QDir::setCurrent(folder);
            Tdm d;
            QVERIFY2(d.CreationError().isEmpty(), qPrintable(d.CreationError()));
            QVERIFY(d.TableUpdateHistory->RecordCount() >= reported.size());
            for (const QString& line : std::as_const(reported)) {
                const qsizetype bar = line.indexOf(QLatin1Char('|'));
                QVERIFY2(d.TableUpdateHistory->Locate(QStringLiteral("ID"), line.left(bar).toLongLong()),
                         qPrintable(line));
                QCOMPARE(d.TableUpdateHistoryUPDATE_FILE_NAME->AsString(), line.mid(bar + 1));
                QCOMPARE(d.TableUpdateHistoryRELEASE_NOTES->AsBytes().size(), 3008);
            }
        }
        QCOMPARE(rounds, 14);
        qInfo("%d of %d rounds were killed before their first row (first row after %lld ms)", killedEarly, rounds,
              static_cast<long long>(firstRowMs));
    }
};

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return runChild(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    CrashTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_historycrash.moc"
