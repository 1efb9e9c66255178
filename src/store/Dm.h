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

private:
    void DefineTables();
    void DataModuleCreate();
    void DataModuleDestroy();

    QString FCreationError;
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
