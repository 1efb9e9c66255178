/*
 * Wraps one named Qt SQL connection. Local ones are an in-memory SQLite database, and table files
 * are attached to it as schemas. Remote ones are opened through OpenWith with a host, credentials
 * and driver options. Each instance joins a process-wide list, so Find can look it up by name, and
 * gets its own Qt connection name from a counter. Data sets registered with it are closed on every
 * Disconnect, after which any open batch is committed. They lose their back-pointer when the
 * connection is destroyed.
 */
#include "QentConnection.h"

#include "QentTable.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

// Installed by the application; while it is empty, the scopes only count depth.
std::function<void(bool)> DatabaseBusyCursor;

namespace {
// Scopes inside an outer one (each attempt inside a whole connect) leave the
// cursor to it: the hook sees one true and one false per wait.
int busyDepth = 0;
} // namespace

DatabaseBusyScope::DatabaseBusyScope()
{
    // Nested scopes only move the depth. For example, a connect scope around OpenWith's own scope
    // goes 1, 2, 1, 0, and the hook sees true once and false once.
    if (busyDepth++ == 0 && DatabaseBusyCursor)
        DatabaseBusyCursor(true);
}

DatabaseBusyScope::~DatabaseBusyScope()
{
    if (--busyDepth == 0 && DatabaseBusyCursor)
        DatabaseBusyCursor(false);
}

namespace {

QList<tQentConnection*>& registry()
{
    // A function-local static, constructed on its first use.
    static QList<tQentConnection*> list;
    return list;
}

int& connectionCounter()
{
    static int counter = 0;
    return counter;
}

QString quoted(const QString& Identifier)
{
    QString s = Identifier;
    s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// A file: URI for SQLite; the path is percent-encoded so that "?", "#" and
// "%" in folder names stay part of the path.
QString sqliteUri(const QString& FileName, bool Create)
{
    const QByteArray path = QUrl::toPercentEncoding(QFileInfo(FileName).absoluteFilePath(), "/");
    return QStringLiteral("file:") + QString::fromLatin1(path) +
           (Create ? QStringLiteral("?mode=rwc") : QStringLiteral("?mode=rw"));
}

} // namespace

tQentConnection::tQentConnection(const QString& Name, const QString& DriverName, QObject* Owner)
    : QObject(Owner), FName(Name), FDriverName(DriverName),
      FQtName(QStringLiteral("marlowen_%1_%2").arg(Name).arg(++connectionCounter()))
{
    setObjectName(Name);
    registry().append(this);
}

tQentConnection::~tQentConnection()
{
    try {
        Disconnect();
    } catch (...) {
    }
    // Registered data sets lose their pointer to this connection before it is gone.
    for (tQentDataSet* ds : std::as_const(FDataSets))
        ds->FRegisteredWith = nullptr;
    registry().removeAll(this);
}

bool tQentConnection::IsLocal() const
{
    return FDriverName == QLatin1String("QSQLITE");
}

tQentConnection* tQentConnection::Find(const QString& Name)
{
    const auto& list = registry();
    // The search runs newest first and ignores case, so among duplicate names the most recently
    // constructed connection is found.
    for (auto it = list.crbegin(); it != list.crend(); ++it)
        if ((*it)->FName.compare(Name, Qt::CaseInsensitive) == 0)
            return *it;
    return nullptr;
}

bool tQentConnection::IsConnected() const
{
    // The open flag is false, so checking never opens the connection.
    return QSqlDatabase::contains(FQtName) && QSqlDatabase::database(FQtName, false).isOpen();
}

QSqlDatabase tQentConnection::Database() const
{
    if (!QSqlDatabase::contains(FQtName))
        throw EDatabaseError(FName + QStringLiteral(": the connection is not open"));
    return QSqlDatabase::database(FQtName, false);
}

void tQentConnection::Connect()
{
    if (IsConnected())
        return;
    // Only SQLite is opened here.
    if (!IsLocal())
        throw EDatabaseError(FName + QStringLiteral(": remote connections are opened by the data module"));
    const DatabaseBusyScope busy;
    {
        // The block ends the local handle before removeDatabase, since Qt warns when a connection
        // is removed while a handle to it still exists.
        QSqlDatabase db = QSqlDatabase::addDatabase(FDriverName, FQtName);
        if (!db.isValid()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(FQtName);
            throw EDatabaseError(FName + QStringLiteral(": the database driver ") + FDriverName +
                                 QStringLiteral(" is not available"));
        }
        // The main database only holds the attached table files.
        db.setDatabaseName(QStringLiteral(":memory:"));
        // URI mode lets ATTACH take the file: URIs built by sqliteUri, including their mode.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
        if (!db.open()) {
            const QString msg = db.lastError().text();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(FQtName);
            throw EDatabaseError(FName + QStringLiteral(": ") + msg);
        }
    }
    // A fresh database has nothing attached.
    FAttached.clear();
}

void tQentConnection::OpenWith(const QString& HostName, int Port, const QString& DatabaseName, const QString& UserName,
                               const QString& Password, const QString& ConnectOptions)
{
    // Any earlier connection, with its data sets, is closed first.
    Disconnect();
    const DatabaseBusyScope busy;
    QString message;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(FDriverName, FQtName);
        if (!db.isValid()) {
            message = QStringLiteral("the database driver ") + FDriverName + QStringLiteral(" is not available");
        } else {
            db.setHostName(HostName);
            if (Port > 0)
                db.setPort(Port);
            db.setDatabaseName(DatabaseName);
            db.setUserName(UserName);
            db.setPassword(Password);
            db.setConnectOptions(ConnectOptions);
            // On success the connection stays registered under FQtName; on failure the handle is
            // released before removal.
            if (db.open())
                return;
            message = db.lastError().text().trimmed();
            if (message.isEmpty())
                message = QStringLiteral("unable to connect");
        }
    }
    QSqlDatabase::removeDatabase(FQtName);
    throw EDatabaseError(message);
}

void tQentConnection::Disconnect()
{
    // The loop runs over a copy, so the list may change while data sets close; errors from Close
    // are ignored.
    const QList<tQentDataSet*> sets = FDataSets;
    for (tQentDataSet* ds : sets) {
        try {
            ds->Close();
        } catch (...) {
        }
    }
    if (!QSqlDatabase::contains(FQtName))
        return;
    // A pending batch is committed before closing, and commit errors are ignored.
    if (FInBatch) {
        try {
            CommitBatch();
        } catch (...) {
        }
    }
    {
        QSqlDatabase db = QSqlDatabase::database(FQtName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(FQtName);
    FAttached.clear();
    FInBatch = false;
}

bool tQentConnection::IsAttached(const QString& Schema) const
{
    for (const QString& s : FAttached)
        if (s.compare(Schema, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void tQentConnection::AttachFile(const QString& Schema, const QString& FileName, bool Create)
{
    // A schema already attached, compared without case, is a no-op even when another file is
    // named.
    if (IsAttached(Schema))
        return;
    if (!Create && !QFileInfo::exists(FileName))
        throw EDatabaseError(QStringLiteral("The table file ") + QDir::toNativeSeparators(FileName) +
                             QStringLiteral(" does not exist"));
    // ATTACH cannot run inside a transaction.
    CommitBatch();
    QSqlQuery q(Database());
    // A schema name cannot be a bound parameter, so it is quoted into the text while the URI is
    // bound.
    q.prepare(QStringLiteral("ATTACH DATABASE ? AS ") + quoted(Schema));
    q.addBindValue(sqliteUri(FileName, Create));
    if (!q.exec())
        throw EDatabaseError(QDir::toNativeSeparators(FileName) + QStringLiteral(": ") + q.lastError().databaseText());
    FAttached.append(Schema);
}

void tQentConnection::DetachFile(const QString& Schema)
{
    if (!IsAttached(Schema))
        return;
    CommitBatch();
    QSqlQuery q(Database());
    if (!q.exec(QStringLiteral("DETACH DATABASE ") + quoted(Schema)))
        throw EDatabaseError(Schema + QStringLiteral(": ") + q.lastError().databaseText());
    // Every case-insensitive match is removed.
    for (qsizetype i = FAttached.size() - 1; i >= 0; --i)
        if (FAttached.at(i).compare(Schema, Qt::CaseInsensitive) == 0)
            FAttached.removeAt(i);
}

void tQentConnection::BeginBatch()
{
    // Repeated BeginBatch calls do not nest; one CommitBatch ends the batch.
    if (FInBatch)
        return;
    QSqlQuery q(Database());
    if (!q.exec(QStringLiteral("BEGIN")))
        throw EDatabaseError(FName + QStringLiteral(": ") + q.lastError().databaseText());
    FInBatch = true;
}

void tQentConnection::CommitBatch()
{
    if (!FInBatch)
        return;
    // The flag is cleared before COMMIT runs, so after a failed commit the connection no longer
    // counts as being in a batch.
    FInBatch = false;
    QSqlQuery q(Database());
    if (!q.exec(QStringLiteral("COMMIT")))
        throw EDatabaseError(FName + QStringLiteral(": ") + q.lastError().databaseText());
}

void tQentConnection::RegisterDataSet(tQentDataSet* DataSet)
{
    // Registering the same data set twice keeps one entry.
    if (!FDataSets.contains(DataSet))
        FDataSets.append(DataSet);
}

void tQentConnection::UnregisterDataSet(tQentDataSet* DataSet)
{
    FDataSets.removeAll(DataSet);
}
