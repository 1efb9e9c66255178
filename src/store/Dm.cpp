/*
 * Sets up the application's data module: a local SQLite connection with three tables (a file
 * catalogue, its paths and the update history), plus a PostgreSQL connection object. The
 * constructor makes the instance the global dm, then DefineTables builds the table objects with
 * their field and index definitions and caches field pointers, and DataModuleCreate removes the
 * previous run's catalogue, connects, creates missing tables and opens each one. Errors from
 * set-up are not thrown but kept in FCreationError. The destructor closes everything, clears the
 * global query hooks and deletes the two scratch tables' files. For the update history, three
 * calculated columns are derived from the update file name.
 */
#include "Dm.h"

#include "ProcessStart.h"
#include "QentQuery.h"
#include "Utilities.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

// Set by the constructor; the destructor clears it only while it still points at that instance.
Tdm* dm = nullptr;

namespace {

// The same name is given to the connection and to every table's SetDatabaseName, which ties the
// tables to that connection.
const QString dbLocalName = QStringLiteral("dbLocal");

// With no label the field's DisplayLabel keeps its default; fields are visible and stored unless
// told otherwise.
tFieldDef def(const char* Name, tFieldType Type, int Size, const char* Label = nullptr, bool Visible = true,
              bool Calculated = false)
{
    tFieldDef d;
    d.Name = QLatin1String(Name);
    d.DataType = Type;
    d.Size = Size;
    if (Label)
        d.DisplayLabel = QString::fromUtf8(Label);
    d.Visible = Visible;
    d.Calculated = Calculated;
    return d;
}

tIndexDef index(const char* Name, const char* Fields)
{
    return tIndexDef{QLatin1String(Name), QLatin1String(Fields)};
}

// Removes a table file with its companions: the memo and index files of
// the old engine where they exist, and SQLite's journal files, which must
// never be left to meet a new file of the same name.
void deleteTableFiles(const QString& Folder, const QString& Base, bool WithMemoAndIndex)
{
    QStringList names{Base + QStringLiteral(".ADT")};
    if (WithMemoAndIndex)
        names << Base + QStringLiteral(".ADM") << Base + QStringLiteral(".ADI");
    names << Base + QStringLiteral(".ADT-journal") << Base + QStringLiteral(".ADT-wal")
          << Base + QStringLiteral(".ADT-shm");
    // Files that are absent are skipped; the result of remove is not checked.
    for (const QString& n : names) {
        const QString path = QDir(Folder).filePath(n);
        if (QFile::exists(path))
            QFile::remove(path);
    }
}

// Characters From..From+Count-1 (1-based) of S, counting characters.
QString chars(const QString& S, qsizetype From, qsizetype Count)
{
    // Works on code points, so a character outside the BMP counts as one.
    const QList<uint> u = S.toUcs4();
    // A start past the end gives an empty string, and Count is clipped to what is left: From 5 on
    // a 4-character word returns "".
    if (From > u.size())
        return {};
    const qsizetype n = std::min(Count, u.size() - From + 1);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(u.constData()) + From - 1, n);
}

} // namespace

// For the "keltados" edition the parts come from MakeVersionCaption. Otherwise a name part of the
// form "YYYYMMDD SEQ DESCRIPTION" is split: characters 1-4 of the first word are the year, 5-6 the
// month, 7-8 the day. For "YYYYMMDD 0042 Monthly fixes.zip", FileSeq is "0042", FileDesc is
// "Monthly fixes" and FileDate is the date in the system's short format. Any step that fails
// returns all three parts empty.
HistoryNameParts DeriveHistoryNameParts(const QString& UpdateFileName, const QString& Edition)
{
    HistoryNameParts parts;
    if (Edition == QLatin1String("keltados")) {
        QString version, patch, caption;
        MakeVersionCaption(UpdateFileName, version, patch, caption);
        parts.FileDate = version;
        parts.FileSeq = patch;
        parts.FileDesc = caption;
        return parts;
    }
    QString base = FileNamePart(UpdateFileName);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        base.truncate(dot);
    // The extension is gone by now, so a name without a blank has no date word to read.
    const qsizetype blank = base.indexOf(QLatin1Char(' '));
    if (blank < 0)
        return parts;
    const QString word = base.left(blank);
    bool okDay = false, okMonth = false, okYear = false;
    // A first word shorter than eight characters yields an empty or short piece, and toInt fails
    // on an empty one; characters after the eighth are ignored.
    const int day = chars(word, 7, 2).toInt(&okDay, 10);
    const int month = chars(word, 5, 2).toInt(&okMonth, 10);
    const int year = chars(word, 1, 4).toInt(&okYear, 10);
    if (!okDay || !okMonth || !okYear || year < 1 || year > 9999)
        return parts;
    // QDate rejects impossible days and months, such as month 13 or a 30th of February.
    const QDate date(year, month, day);
    if (!date.isValid())
        return parts;
    // Trimming first lets extra blanks between the date and the sequence pass; a name with no
    // third word still returns empty parts.
    const QString rest = TrimBlanks(base.mid(blank + 1));
    const qsizetype blank2 = rest.indexOf(QLatin1Char(' '));
    if (blank2 < 0)
        return parts;
    parts.FileDate = QLocale::system().toString(date, QLocale::ShortFormat);
    parts.FileSeq = rest.left(blank2);
    parts.FileDesc = TrimBlanks(rest.mid(blank2 + 1));
    return parts;
}

// dm is set before the tables are defined and opened, and DataModuleCreate needs the table objects
// that DefineTables makes.
Tdm::Tdm(QObject* Owner) : QObject(Owner)
{
    setObjectName(QStringLiteral("dm"));
    dm = this;
    DefineTables();
    DataModuleCreate();
}

Tdm::~Tdm()
{
    DataModuleDestroy();
    if (dm == this)
        dm = nullptr;
}

void Tdm::DefineTables()
{
    dbLocal = new tQentConnection(dbLocalName, QStringLiteral("QSQLITE"), this);
    dbLog = new tQentConnection(QStringLiteral("dbLog"), QStringLiteral("QPSQL"), this);

    // Every table lives in a file named after the table in the local connection's folder, and is
    // marked to open when the module is created.
    auto makeTable = [this](const char* Name, const char* File) {
        auto* t = new tQentTable(this);
        t->setObjectName(QLatin1String(Name));
        t->SetTableName(QLatin1String(File));
        t->SetDatabaseName(dbLocalName);
        t->OpenOnDmCreate = true;
        return t;
    };

    TableFiles = makeTable("TableFiles", "FILES.ADT");
    TableFiles->FieldDefs = {
        def("ID", tFieldType::AutoInc, 4),        def("PARENT_ID", tFieldType::Integer, 4),
        def("PATH_ID", tFieldType::Integer, 4),   def("FILE_NAME", tFieldType::String, 60),
        def("SIZE", tFieldType::Integer, 4),      def("DATE", tFieldType::DateTime, 8),
        def("TYPE_ID", tFieldType::SmallInt, 2),  def("TAGGED", tFieldType::Boolean, 1),
        def("READ_ONLY", tFieldType::Boolean, 1), def("ARCHIVE", tFieldType::Boolean, 1),
        def("HIDDEN", tFieldType::Boolean, 1),    def("SYSTEM", tFieldType::Boolean, 1),
        def("CREATED", tFieldType::DateTime, 8),  def("LAST_MODIFIED", tFieldType::DateTime, 8),
        def("EXT", tFieldType::String, 10),       def("COMPRESSED", tFieldType::Boolean, 1),
    };
    TableFiles->IndexDefs = {
        index("ID", "ID"),           index("PARENT_ID", "PARENT_ID"),
        index("SIZE", "SIZE"),       index("DATE", "DATE"),
        index("EXT", "EXT"),         index("FILE_NAME", "FILE_NAME"),
        index("PATH_ID", "PATH_ID"), index("PRIMARY", "ID;PARENT_ID;PATH_ID"),
    };

    TablePath = makeTable("TablePath", "PATH.ADT");
    TablePath->FieldDefs = {
        def("ID", tFieldType::AutoInc, 4),
        def("PATH_NAME", tFieldType::String, 127),
        def("PARENT_ID", tFieldType::Integer, 4),
        def("FOLDER_TYPE_ID", tFieldType::Integer, 4),
    };

    TableUpdateHistory = makeTable("TableUpdateHistory", "UPDATE_HISTORY.ADT");
    // A durable table that fails to open is not deleted and made again in DataModuleCreate; its
    // error is reported instead.
    TableUpdateHistory->Durable = true;
    // ID is hidden; the last three fields are calculated, filled in by
    // TableUpdateHistoryCalcFields and not stored.
    TableUpdateHistory->FieldDefs = {
        def("ID", tFieldType::AutoInc, 4, nullptr, false),
        def("UPDATE_FILE_NAME", tFieldType::String, 128, "Update Description"),
        def("UPDATE_RESULT", tFieldType::String, 40, "Update Result"),
        def("INSTALL_DATE", tFieldType::DateTime, 8, "Install Date/Time"),
        def("RELEASE_NOTES", tFieldType::Memo, 9),
        def("UPDATE_RESULT_ID", tFieldType::Integer, 4),
        def("UPDATE_STATUS", tFieldType::String, 128, "Additional Status Information"),
        def("FILE_DESC", tFieldType::String, 128, "Update Description", true, true),
        def("FILE_DATE", tFieldType::String, 20, "File Date", true, true),
        def("FILE_SEQ", tFieldType::String, 20, "File Seq", true, true),
    };
    TableUpdateHistory->IndexDefs = {index("ID", "ID"), index("UPDATE_FILE_NAME", "UPDATE_FILE_NAME")};
    TableUpdateHistory->OnCalcFields = [this](tQentDataSet* ds) { TableUpdateHistoryCalcFields(ds); };

    // The FieldByName lookups below run only after every table has built its fields from
    // FieldDefs.
    for (tQentTable* t : {TableFiles, TablePath, TableUpdateHistory})
        t->DefineFields();

    auto f = [](tQentTable* t, const char* n) { return t->FieldByName(QLatin1String(n)); };
    TableFilesID = f(TableFiles, "ID");
    TableFilesPARENT_ID = f(TableFiles, "PARENT_ID");
    TableFilesPATH_ID = f(TableFiles, "PATH_ID");
    TableFilesFILE_NAME = f(TableFiles, "FILE_NAME");
    TableFilesSIZE = f(TableFiles, "SIZE");
    TableFilesDATE = f(TableFiles, "DATE");
    TableFilesTYPE_ID = f(TableFiles, "TYPE_ID");
    TableFilesTAGGED = f(TableFiles, "TAGGED");
    TableFilesREAD_ONLY = f(TableFiles, "READ_ONLY");
    TableFilesARCHIVE = f(TableFiles, "ARCHIVE");
    TableFilesHIDDEN = f(TableFiles, "HIDDEN");
    TableFilesSYSTEM = f(TableFiles, "SYSTEM");
    TableFilesCREATED = f(TableFiles, "CREATED");
    TableFilesLAST_MODIFIED = f(TableFiles, "LAST_MODIFIED");
    TableFilesEXT = f(TableFiles, "EXT");
    TableFilesCOMPRESSED = f(TableFiles, "COMPRESSED");
    TablePathID = f(TablePath, "ID");
    TablePathPATH_NAME = f(TablePath, "PATH_NAME");
    TablePathPARENT_ID = f(TablePath, "PARENT_ID");
    TablePathFOLDER_TYPE_ID = f(TablePath, "FOLDER_TYPE_ID");
    TableUpdateHistoryID = f(TableUpdateHistory, "ID");
    TableUpdateHistoryUPDATE_FILE_NAME = f(TableUpdateHistory, "UPDATE_FILE_NAME");
    TableUpdateHistoryUPDATE_RESULT = f(TableUpdateHistory, "UPDATE_RESULT");
    TableUpdateHistoryINSTALL_DATE = f(TableUpdateHistory, "INSTALL_DATE");
    TableUpdateHistoryRELEASE_NOTES = f(TableUpdateHistory, "RELEASE_NOTES");
    TableUpdateHistoryUPDATE_RESULT_ID = f(TableUpdateHistory, "UPDATE_RESULT_ID");
    TableUpdateHistoryUPDATE_STATUS = f(TableUpdateHistory, "UPDATE_STATUS");
    TableUpdateHistoryFILE_DESC = f(TableUpdateHistory, "FILE_DESC");
    TableUpdateHistoryFILE_DATE = f(TableUpdateHistory, "FILE_DATE");
    TableUpdateHistoryFILE_SEQ = f(TableUpdateHistory, "FILE_SEQ");

    // With AutoEdit off, the update history is not put into edit mode just by typing in a bound
    // control.
    DataSourceUpdateHistory = new tQentDataSource(this);
    DataSourceUpdateHistory->setObjectName(QStringLiteral("DataSourceUpdateHistory"));
    DataSourceUpdateHistory->AutoEdit = false;
    DataSourceUpdateHistory->SetDataSet(TableUpdateHistory);
}

void Tdm::DataModuleCreate()
{
    // This module owns the named queries and supplies their texts.
    QueryOwner = this;
    // Named queries ask this hook for their SQL; DataModuleDestroy clears it again.
    OnGetQueryText = [this](const QString& QueryName, QString& SqlText) { GetBuiltInQueryText(QueryName, SqlText); };

    // The catalogue of an earlier run goes first.
    try {
        // A failure here is ignored, so a file that cannot be removed does not stop start-up.
        deleteTableFiles(ProgramFolder, QStringLiteral("FILES"), true);
    } catch (...) {
    }

    QString error;
    try {
        dbLocal->SetConnectPath(ProgramFolder);
        dbLocal->Connect();
        // Each missing table is created before the open loop below; PATH alone is created with
        // false.
        if (!TableFiles->Exists())
            TableFiles->CreateTable(true);
        if (!TableUpdateHistory->Exists())
            TableUpdateHistory->CreateTable(true);
        if (!TablePath->Exists())
            TablePath->CreateTable(false);
    } catch (const EDatabaseError& e) {
        error = e.Message();
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what());
    }
    // Each table opens whether or not the steps above went well.
    for (tQentTable* t : {TableFiles, TableUpdateHistory, TablePath}) {
        try {
            try {
                t->Open();
            } catch (...) {
                // Durable tables, and any table after a failed set-up, rethrow to the outer
                // handlers, which record the error.
                if (t->Durable || !error.isEmpty())
                    throw;
                // A scratch table is written without waiting for the disk:
                // after a power loss it may be damaged. It is made again.
                deleteTableFiles(ProgramFolder, QFileInfo(t->FileName()).completeBaseName(), t == TableFiles);
                t->CreateTable(t == TableFiles);
                t->Open();
            }
        } catch (const EDatabaseError& e) {
            // A later error never replaces the first one.
            if (error.isEmpty())
                error = e.Message();
        } catch (const std::exception& e) {
            if (error.isEmpty())
                error = QString::fromLocal8Bit(e.what());
        }
    }
    // Empty when every step went well; callers read this instead of catching exceptions.
    FCreationError = error;
}

void Tdm::DataModuleDestroy()
{
    // Each step has its own handler, so one failure does not skip the steps after it.
    try {
        CloseNamedQuery(QStringLiteral("UpdateLog"));
    } catch (...) {
    }
    // Closes every table owned by this module, not only the three named ones.
    for (QObject* child : children()) {
        if (auto* t = qobject_cast<tQentTable*>(child)) {
            try {
                t->Close();
            } catch (...) {
            }
        }
    }
    try {
        DisconnectRemoteDatabase();
    } catch (...) {
    }
    // Nothing may keep pointing at this module once it is gone.
    if (QueryOwner == this)
        QueryOwner = nullptr;
    OnGetQueryText = nullptr;
    try {
        dbLocal->Disconnect();
    } catch (...) {
    }
    try {
        // The files are removed from the folder the connection was given, or the program folder
        // when it was never set; the update history's files stay.
        const QString folder = dbLocal->ConnectPath().isEmpty() ? ProgramFolder : dbLocal->ConnectPath();
        deleteTableFiles(folder, QStringLiteral("PATH"), false);
        deleteTableFiles(folder, QStringLiteral("FILES"), true);
    } catch (...) {
    }
}

void Tdm::TableUpdateHistoryCalcFields(tQentDataSet* DataSet)
{
    // The "App" parameter value is used as the edition.
    const HistoryNameParts p = DeriveHistoryNameParts(
        DataSet->FieldByName(QStringLiteral("UPDATE_FILE_NAME"))->AsString(), ParamValue(QStringLiteral("App")));
    // When nothing could be derived, the three calculated fields are left untouched.
    if (p.FileDate.isEmpty() && p.FileSeq.isEmpty() && p.FileDesc.isEmpty())
        return;
    DataSet->FieldByName(QStringLiteral("FILE_DATE"))->SetAsString(p.FileDate);
    DataSet->FieldByName(QStringLiteral("FILE_SEQ"))->SetAsString(p.FileSeq);
    DataSet->FieldByName(QStringLiteral("FILE_DESC"))->SetAsString(p.FileDesc);
}

void Tdm::GetBuiltInQueryText(const QString& QueryName, QString& SqlText)
{
    if (QueryName == QLatin1String("GET_UPDATES")) {
        // Only rows whose result ID lies between 0 and 8 are returned.
        SqlText = QStringLiteral("SELECT * FROM UPDATE_HISTORY  WHERE ((UPDATE_FILE_NAME = :UPDATE_FILE_NAME ) AND "
                                 "(UPDATE_RESULT_ID > -1) AND (UPDATE_RESULT_ID < 9)) ORDER BY UPDATE_FILE_NAME");
    } else if (QueryName == QLatin1String("GET_FTP_FOLDER_ID")) {
        SqlText = QStringLiteral("SELECT * FROM FTP_FOLDER_LIST WHERE FOLDER_NAME = :FOLDER_NAME");
    } else {
        // An unknown name leaves SqlText as it was and is reported through QueryMessage when one
        // is set, else as a warning.
        const QString message = QueryName + QStringLiteral(" is not defined!");
        if (QueryMessage)
            QueryMessage(message);
        else
            qWarning("%s", qPrintable(message));
    }
}
