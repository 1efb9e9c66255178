#pragma once
// A named database connection of the data module ("dbLocal", "dbLog") over
// Qt SQL. Tables and queries find their connection by this name.
//
// The local connection keeps every table file as its own SQLite database,
// attached to one connection under the table's name, so that SQL run on
// "dbLocal" sees all of them by their bare table names.

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

class tQentDataSet;

// Called with true before a connection is opened and with false after, so
// that the window can show the database-wait cursor meanwhile.
extern std::function<void(bool Busy)> DatabaseBusyCursor;

// Shows the database-wait cursor for the life of the object; an inner scope
// leaves it to the outer one.
class DatabaseBusyScope final {
public:
    DatabaseBusyScope();
    ~DatabaseBusyScope();
    DatabaseBusyScope(const DatabaseBusyScope&) = delete;
    DatabaseBusyScope& operator=(const DatabaseBusyScope&) = delete;
};

class tQentConnection : public QObject {
    Q_OBJECT
public:
    // DriverName is a Qt SQL driver ("QSQLITE", "QPSQL"); Name is the
    // database name tables and queries use to find this connection.
    tQentConnection(const QString& Name, const QString& DriverName, QObject* Owner = nullptr);
    ~tQentConnection() override;

    QString Name() const { return FName; }
    QString DriverName() const { return FDriverName; }
    bool IsLocal() const;

    // The connect path: a folder for the local connection; the database
    // path for the remote one.
    QString ConnectPath() const { return FConnectPath; }
    void SetConnectPath(const QString& Path) { FConnectPath = Path; }

    // Local connection: opens it. Remote connections are opened by the data
    // module, which sets the connection parameters first (see Prepare*).
    // Raises EDatabaseError on failure.
    void Connect();
    // Closes every dataset that uses the connection, then the connection.
    void Disconnect();
    bool IsConnected() const;

    // The Qt connection; valid while connected.
    QSqlDatabase Database() const;
    // The unique Qt connection name of this component.
    QString QtConnectionName() const { return FQtName; }

    // Remote connections: the data module fills the Qt connection's
    // parameters and calls Open; raises EDatabaseError with the driver's
    // message when it fails.
    void OpenWith(const QString& HostName, int Port, const QString& DatabaseName, const QString& UserName,
                  const QString& Password, const QString& ConnectOptions);

    // Local connection: attaches FileName (a full path) as Schema. With
    // Create the file is made when missing; without it a missing file is an
    // error. Attaching an attached schema does nothing.
    void AttachFile(const QString& Schema, const QString& FileName, bool Create);
    void DetachFile(const QString& Schema);
    bool IsAttached(const QString& Schema) const;

    // Catalogue writes are gathered in one transaction instead of a commit
    // per row: BeginBatch opens it when none is open, CommitBatch ends it.
    // A write that must be durable commits any open batch first.
    void BeginBatch();
    void CommitBatch();
    bool InBatch() const { return FInBatch; }

    // Datasets register themselves so that a disconnect closes them first.
    void RegisterDataSet(tQentDataSet* DataSet);
    void UnregisterDataSet(tQentDataSet* DataSet);

    // The live connection component with this database name (the newest
    // when there are several); nullptr when there is none.
    static tQentConnection* Find(const QString& Name);

private:
    QString FName;
    QString FDriverName;
    QString FQtName;
    QString FConnectPath;
    QStringList FAttached;
    bool FInBatch = false;
    QList<tQentDataSet*> FDataSets;
};
