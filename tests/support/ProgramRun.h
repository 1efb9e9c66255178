#pragma once
// For tests that start the real marlowen program in a demo installation:
// its environment, its activity log read as one text, and its history rows.

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>

namespace testsupport {

// The environment of a started program: configuration and home inside Root
// (never the real ones), no desktop user, offscreen, the probe deciding by
// its targets alone, and loopback never through a proxy.
inline QProcessEnvironment ProgramEnvironment(const QString& Root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Root + QStringLiteral("/config"));
    env.insert(QStringLiteral("HOME"), Root + QStringLiteral("/home"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("MARLOWEN_PROBE_TARGETS_ONLY"), QStringLiteral("1"));
    env.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1"));
    env.remove(QStringLiteral("SUDO_UID"));
    env.remove(QStringLiteral("PKEXEC_UID"));
    return env;
}

// The log as one text: time stamps gone, long messages joined again.
inline QString FlatLog(const QByteArray& Log)
{
    static const QRegularExpression stamp(QStringLiteral("\r\n\\S+ \\S+ [AP]M: ( {2})?"));
    return QString::fromUtf8(Log).replace(stamp, QStringLiteral(" ")).simplified();
}

// The rows of UPDATE_HISTORY.ADT in ProgramFolder, oldest first, as the given
// columns joined by "|"; the first column, UPDATE_FILE_NAME, by its file name.
inline QStringList HistoryRows(const QString& ProgramFolder, const QString& Columns)
{
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("history"));
        db.setDatabaseName(ProgramFolder + QStringLiteral("UPDATE_HISTORY.ADT"));
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT UPDATE_FILE_NAME, ") + Columns +
                   QStringLiteral(" FROM UPDATE_HISTORY ORDER BY ID"));
            while (q.next()) {
                QStringList fields{QFileInfo(q.value(0).toString()).fileName()};
                for (int i = 1; i < q.record().count(); ++i)
                    fields << q.value(i).toString();
                rows << fields.join(QLatin1Char('|'));
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("history"));
    return rows;
}

} // namespace testsupport
