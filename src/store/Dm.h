#pragma once
// The data module: everything the program stores on the workstation (the
// scratch catalogue FILES.ADT and PATH.ADT, the update history
// UPDATE_HISTORY.ADT, each a table file in the program's folder) and the
// connection to the remote operations database.
//
// One instance, dm, made by the application before the main window and
// destroyed after it. Creation never throws: when a table cannot be made or
// opened, CreationError() holds a message naming the file, and the program
// reports it and ends. A table file that cannot be used is left as it is.

#include "QentConnection.h"
#include "QentTable.h"

#include <QObject>
#include <QString>

#include <functional>

class Tdm : public QObject {
    Q_OBJECT
public:
    explicit Tdm(QObject* Owner = nullptr);
    ~Tdm() override;

    // Empty when creation went well; otherwise the first error, which names
    // the file concerned.
    QString CreationError() const { return FCreationError; }

    tQentConnection* dbLocal = nullptr;
    tQentConnection* dbLog = nullptr;

    tQentTable* TableFiles = nullptr;
    tQentTable* TablePath = nullptr;
    tQentTable* TableUpdateHistory = nullptr;
    tQentDataSource* DataSourceUpdateHistory = nullptr;

    // FILES
    tQentField* TableFilesID = nullptr;
    tQentField* TableFilesPARENT_ID = nullptr;
    tQentField* TableFilesPATH_ID = nullptr;
    tQentField* TableFilesFILE_NAME = nullptr;
    tQentField* TableFilesSIZE = nullptr; // bytes, 64-bit: read with AsLargeInt
    tQentField* TableFilesDATE = nullptr;
    tQentField* TableFilesTYPE_ID = nullptr;
    tQentField* TableFilesTAGGED = nullptr;
    tQentField* TableFilesREAD_ONLY = nullptr;
    tQentField* TableFilesARCHIVE = nullptr;
    tQentField* TableFilesHIDDEN = nullptr;
    tQentField* TableFilesSYSTEM = nullptr;
    tQentField* TableFilesCREATED = nullptr;
    tQentField* TableFilesLAST_MODIFIED = nullptr;
    tQentField* TableFilesEXT = nullptr;
    tQentField* TableFilesCOMPRESSED = nullptr;

    // PATH
    tQentField* TablePathID = nullptr;
    tQentField* TablePathPATH_NAME = nullptr;
    tQentField* TablePathPARENT_ID = nullptr;
    tQentField* TablePathFOLDER_TYPE_ID = nullptr;

    // UPDATE_HISTORY
    tQentField* TableUpdateHistoryID = nullptr;
    tQentField* TableUpdateHistoryUPDATE_FILE_NAME = nullptr;
    tQentField* TableUpdateHistoryUPDATE_RESULT = nullptr;
    tQentField* TableUpdateHistoryINSTALL_DATE = nullptr;
    tQentField* TableUpdateHistoryRELEASE_NOTES = nullptr;
    tQentField* TableUpdateHistoryUPDATE_RESULT_ID = nullptr;
    tQentField* TableUpdateHistoryUPDATE_STATUS = nullptr;
    tQentField* TableUpdateHistoryFILE_DESC = nullptr;
    tQentField* TableUpdateHistoryFILE_DATE = nullptr;
    tQentField* TableUpdateHistoryFILE_SEQ = nullptr;

    // The calculation handler of the history: the three display fields
    // derived from UPDATE_FILE_NAME for the host edition (App parameter).
    void TableUpdateHistoryCalcFields(tQentDataSet* DataSet);

    // The program's own query texts (GET_UPDATES, GET_FTP_FOLDER_ID); any
    // other name is reported to the user and leaves SqlText unchanged.
    void GetBuiltInQueryText(const QString& QueryName, QString& SqlText);
    // Shows a message of the query catalogue to the user (the main window
    // installs a message box); without one it goes to the diagnostic output.
    std::function<void(const QString& Message)> QueryMessage;

    // Connects dbLog to the remote operations database, retrying for up to
    // WaitSeconds; true when connected. When it fails, the settings used and
    // the last error are logged (secrets masked, the password never).
    bool ConnectRemoteDatabase(int WaitSeconds);
    void DisconnectRemoteDatabase();
    // The error of the last failed attempt, and how many attempts the last
    // ConnectRemoteDatabase made.
    QString LastConnectionError() const { return FConnectionError; }
    int LastConnectAttempts() const { return FConnectAttempts; }

private:
    void DefineTables();
    void DataModuleCreate();
    void DataModuleDestroy();

    // Opens dbLog for one database path; raises EDatabaseError.
    void OpenRemotePath(const QString& Path, const QString& Domain);

    QString FCreationError;
    QString FConnectionError;
    int FConnectAttempts = 0;
};

extern Tdm* dm;

// The three derived history fields for one update file name; all empty when
// the name does not fit the edition's pattern.
struct HistoryNameParts {
    QString FileDate;
    QString FileSeq;
    QString FileDesc;
};
HistoryNameParts DeriveHistoryNameParts(const QString& UpdateFileName, const QString& Edition);

// The major version of the database client library (libpq); replaceable so
// that tests can choose the connection mode.
extern std::function<int()> ClientLibraryMajorVersion;
// True when the client library has no readable version or one below 6: the
// remote database is then reached through an AIS.INI entry (AIS mode).
bool Ace32BelowVersion6();

// DEFAULTS.INI beside the program: section [Database] holds the built-in
// values applied to empty database settings.
QString DefaultsFileName();
// AIS.INI in the user's configuration folder (Brackwater/AIS.INI).
QString AisIniFileName();
// A secret as the log shows it: its first two characters and an ellipsis.
QString MaskSecret(const QString& Secret);

// The seven database settings after the command-line Database parameter and
// the built-in defaults for the edition and mode have been applied.
struct RemoteDatabaseSettings {
    QString RootKey;
    QString Security;
    QString Server;
    QString Domain;
    QString ForceIPAddress;
    QString Port;
    QString Database;
};
RemoteDatabaseSettings EffectiveRemoteSettings(bool AisMode);
