#pragma once
// Datasets of the program: the common cursor (tQentDataSet), its field
// objects (tQentField) and the local table component (tQentTable).
//
// A dataset holds the rows of its table or query in the order of its index
// and a current record. The familiar dataset operations work on it: Open,
// Close, First, Next, Eof, FieldByName(...)->AsString(), Append, Edit,
// Post, Cancel, Delete, Locate, IndexName, RecordCount. Errors are raised as
// EDatabaseError; callers guard their steps.
//
// Views bind to the signals: DataSetChanged (rows or structure changed),
// RecordChanged (the current record moved or one of its fields changed)
// and StateChanged. While DisableControls is in force none of them fires;
// the last EnableControls fires DataSetChanged once.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>
#include <stdexcept>

class QSqlQuery;

class tQentConnection;

class EDatabaseError : public std::runtime_error {
public:
    explicit EDatabaseError(const QString& Message);
    QString Message() const { return FMessage; }

private:
    QString FMessage;
};

enum class tFieldType { AutoInc, Integer, SmallInt, String, Boolean, DateTime, Memo };

enum class tDataSetState { Inactive, Browse, Edit, Insert, CalcFields };

struct tFieldDef {
    QString Name;
    tFieldType DataType = tFieldType::String;
    int Size = 0;
    QString DisplayLabel; // empty: the name
    bool Visible = true;
    bool Calculated = false;
};

struct tIndexDef {
    QString Name;
    QString Fields; // column names separated by ";"
};

enum tLocateOption { loCaseInsensitive = 1, loPartialKey = 2 };

class tQentDataSet;

class tQentField {
public:
    tQentField(tQentDataSet* DataSet, const tFieldDef& Def, int Index);

    QString FieldName() const { return FDef.Name; }
    tFieldType DataType() const { return FDef.DataType; }
    int Size() const { return FDef.Size; }
    QString DisplayLabel() const { return FDef.DisplayLabel.isEmpty() ? FDef.Name : FDef.DisplayLabel; }
    void SetDisplayLabel(const QString& Label) { FDef.DisplayLabel = Label; }
    bool Visible() const { return FDef.Visible; }
    void SetVisible(bool Visible) { FDef.Visible = Visible; }
    bool Calculated() const { return FDef.Calculated; }
    int Index() const { return FIndex; }
    tQentDataSet* DataSet() const { return FDataSet; }

    // The value of the current record; a null QVariant when empty.
    QVariant Value() const;
    QVariant AsVariant() const { return Value(); }
    bool IsNull() const;

    // Conversions as a dataset field makes them; an impossible one raises.
    QString AsString() const;
    int AsInteger() const;
    qint64 AsLargeInt() const;
    QDateTime AsDateTime() const;
    bool AsBoolean() const;
    QByteArray AsBytes() const;

    // Setting needs the dataset in edit or insert mode (calculated fields:
    // in the calculation handler).
    void SetValue(const QVariant& Value);
    void SetAsString(const QString& Value);
    void SetAsInteger(int Value);
    void SetAsLargeInt(qint64 Value);
    void SetAsDateTime(const QDateTime& Value);
    void SetAsBoolean(bool Value);
    void SetAsBytes(const QByteArray& Value);
    void Clear();
    // Memo fields: the file's bytes as they are.
    void LoadFromFile(const QString& FileName);

    // Text and variant conversions to the field's own storage form.
    static QVariant Normalize(tFieldType Type, const QVariant& Value, const QString& FieldName);

private:
    tQentDataSet* FDataSet;
    tFieldDef FDef;
    int FIndex;
};

class tQentDataSet : public QObject {
    Q_OBJECT
public:
    explicit tQentDataSet(QObject* Owner = nullptr);
    ~tQentDataSet() override;

    // The connection's database name ("dbLocal", "dbLog").
    QString DatabaseName() const { return FDatabaseName; }
    void SetDatabaseName(const QString& Name);

    void Open();
    void Close();
    bool Active() const { return FState != tDataSetState::Inactive; }
    void SetActive(bool Value);
    tDataSetState State() const { return FState; }
    // Reloads the rows and keeps the current record when it still exists.
    void Refresh();

    void First();
    void Last();
    void Next();
    void Prior();
    int MoveBy(int Distance);
    bool Eof() const;
    bool Bof() const;
    bool IsEmpty() const;
    int RecordCount() const;
    // 1-based position of the current record, 0 when there is none.
    int RecNo() const;
    void SetRecNo(int Value);

    // Moves to the first record (in index order) whose KeyFields (names
    // separated by ";") equal KeyValues (one per field); true when found.
    // The current record stays when nothing matches.
    bool Locate(const QString& KeyFields, const QVariant& KeyValue, int Options = 0);
    bool Locate(const QString& KeyFields, const QVariantList& KeyValues, int Options);

    QList<tQentField*> Fields() const;
    tQentField* FieldByName(const QString& Name) const; // raises when missing
    tQentField* FindField(const QString& Name) const;   // nullptr when missing
    int FieldCount() const { return static_cast<int>(FFields.size()); }

    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisableCount > 0; }

    // Runs for every record the dataset reads, with the calculated fields
    // cleared and the state CalcFields.
    std::function<void(tQentDataSet*)> OnCalcFields;
    std::function<void(tQentDataSet*)> BeforeOpen;
    std::function<void(tQentDataSet*)> AfterOpen;

    // The values of record RecIndex (0-based, index order) with its
    // calculated fields, by field index, without moving the cursor; for
    // views that show many rows.
    QVariantList RecordValues(int RecIndex);

signals:
    void DataSetChanged();
    void RecordChanged();
    void StateChanged();

protected:
    struct Row {
        qint64 RowId = 0;
        QVector<QVariant> Values; // stored fields only, by field index
    };

    // Opens the underlying data: fills FFields (once) and FRows.
    virtual void InternalOpen() = 0;
    virtual void InternalClose() {}
    // Re-reads FRows in order.
    virtual void InternalReload() = 0;
    virtual void DoBeforeOpen();
    virtual void DoAfterOpen();

    void SetFieldDefs(const QList<tFieldDef>& Defs);
    void SetState(tDataSetState State);
    void LoadCurrent(); // buffer from the current row, then calculated fields
    void RunCalcFields();
    void NotifyDataSetChanged();
    void NotifyRecordChanged();
    void CheckActive() const;
    virtual void CheckBrowseMode(); // posts pending changes before moving
    void EnsureOrder() const;
    tQentConnection* Connection() const; // raises when missing
    void PositionOnRowId(qint64 RowId);
    void ClearBuffer();
    int StoredFieldCount() const;

    friend class tQentField;
    friend class tQentConnection;

    QString FDatabaseName;
    std::vector<std::unique_ptr<tQentField>> FFields;
    QList<Row> FRows;
    int FCurrent = -1;
    bool FEof = true;
    bool FBof = true;
    QVector<QVariant> FBuffer; // the current record: stored and calculated fields
    qint64 FBufferRowId = 0;
    tDataSetState FState = tDataSetState::Inactive;
    mutable bool FOrderDirty = false;
    int FDisableCount = 0;
    bool FPendingChange = false;
    tQentConnection* FRegisteredWith = nullptr;
};

// A local table: one table file in the connection's folder.
class tQentTable : public tQentDataSet {
    Q_OBJECT
public:
    explicit tQentTable(QObject* Owner = nullptr);
    ~tQentTable() override;

    // The table file ("FILES.ADT"); the table and its schema are named
    // after it without the extension.
    QString TableName() const { return FTableName; }
    void SetTableName(const QString& Name) { FTableName = Name; }
    QString SqlTableName() const; // FILES

    bool OpenOnDmCreate = false;
    // Writes of a durable table reach the disk when Post or Delete returns;
    // the others are gathered in transactions.
    bool Durable = false;

    QList<tFieldDef> FieldDefs; // declared columns, calculated fields included
    QList<tIndexDef> IndexDefs; // declared indexes
    // Checks run on an existing file when it opens (declared columns present,
    // readable). On failure the file is left as it is and Open raises.
    bool CheckOnOpen = true;

    // Makes the field objects from FieldDefs (done by Open when not yet).
    void DefineFields() { SetFieldDefs(FieldDefs); }

    // The full path of the table file: the connection's folder + TableName.
    QString FileName() const;
    bool Exists() const;
    // Makes the table file from the declared columns (the file must not
    // exist), then, with Indexes, builds the declared indexes.
    void CreateTable(bool Indexes);
    // Builds the declared indexes that the file lacks.
    void CreateIndexes();

    // Walk order: a declared index name, or empty for insertion order. The
    // current record stays current.
    QString IndexName() const { return FIndexName; }
    void SetIndexName(const QString& Name);

    void Append();
    void Insert() { Append(); }
    void Edit();
    void Post();
    void Cancel();
    void Delete();

protected:
    void InternalOpen() override;
    void InternalClose() override;
    void InternalReload() override;
    void DoBeforeOpen() override;
    void DoAfterOpen() override;
    void CheckBrowseMode() override;

private:
    QString QualifiedName() const;
    QString OrderClause() const;
    QStringList StoredColumns() const;
    void CheckStructure();
    QVariant ToStorage(int FieldIndex, const QVariant& Value) const;
    QVariant FromStorage(int FieldIndex, const QVariant& Value) const;

    // A statement prepared once and run for every record while the table
    // is open (a listing appends and deletes thousands of rows).
    QSqlQuery& Prepared(std::unique_ptr<QSqlQuery>& Held, QString& HeldSql, const QString& Sql);
    void ForgetPrepared();

    QString FTableName;
    QString FIndexName;
    int FPreviousCurrent = -1;
    int FBatchRows = 0;
    std::unique_ptr<QSqlQuery> FInsertQuery;
    QString FInsertSql;
    std::unique_ptr<QSqlQuery> FDeleteQuery;
    QString FDeleteSql;
};

// The link between a dataset and a view (grid, editor).
class tQentDataSource : public QObject {
    Q_OBJECT
public:
    explicit tQentDataSource(QObject* Owner = nullptr) : QObject(Owner) {}
    tQentDataSet* DataSet() const { return FDataSet; }
    void SetDataSet(tQentDataSet* DataSet);
    bool AutoEdit = true;

signals:
    void DataSetChanged();
    void RecordChanged();
    void StateChanged();

private:
    tQentDataSet* FDataSet = nullptr;
    QList<QMetaObject::Connection> FLinks;
};

// Empties DataSet row by row from its first record, letting pending events
// run after each deletion, with its views held still meanwhile. Does
// nothing for no dataset or an empty one; passes on what the dataset raises.
void DeleteAllRecords(tQentDataSet* DataSet);
