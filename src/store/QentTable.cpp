/*
 * Keeps a dataset's rows in memory, loaded from one SQLite table file that the connection attaches
 * as a schema named after the table, and writes each change straight back to that file.
 * InternalOpen attaches the file, may check it, sets its sync mode and loads the rows through
 * InternalReload; InternalClose commits and detaches. Post and Delete run their SQL first and then
 * patch the cached FRows and FCurrent, so the cache follows the file without a reload. Scratch
 * tables group their writes into batches committed every BatchRows changes, while durable tables
 * commit any open batch before each write, and Post commits again after it.
 */
#include "QentTable.h"

#include "QentConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <limits>

// The local table: one table file in the connection's folder, its indexes,
// and its writes (Append, Edit, Post, Delete); DeleteAllRecords at the end.

namespace {

// Number of scratch-table writes (posts and deletes, counted in FBatchRows) after which the open
// batch is committed.
constexpr int BatchRows = 1000;

// Fixed-width text with milliseconds, so stored timestamps sort as strings in time order.
const QString StorageDateTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

// Wraps an identifier in double quotes and doubles any quote inside it, so a"b becomes "a""b".
QString quoted(const QString& Identifier)
{
    QString s = Identifier;
    s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

} // namespace

tQentTable::tQentTable(QObject* Owner) : tQentDataSet(Owner)
{
}

// Close can raise; the error is swallowed so it never leaves the destructor, and the prepared
// statements are dropped whatever Close did.
tQentTable::~tQentTable()
{
    try {
        Close();
    } catch (...) {
    }
    ForgetPrepared();
}

// Returns the cached statement when it was prepared for the same text; otherwise it prepares a new
// one on the connection's database and caches it together with its text. Held is reset before
// preparing, so a failed prepare leaves the cache empty and the next call tries again.
QSqlQuery& tQentTable::Prepared(std::unique_ptr<QSqlQuery>& Held, QString& HeldSql, const QString& Sql)
{
    if (!Held || HeldSql != Sql) {
        Held.reset();
        HeldSql.clear();
        auto q = std::make_unique<QSqlQuery>(Connection()->Database());
        if (!q->prepare(Sql))
            throw EDatabaseError(objectName() + QStringLiteral(": ") + QDir::toNativeSeparators(FileName()) +
                                 QStringLiteral(": ") + q->lastError().databaseText());
        Held = std::move(q);
        HeldSql = Sql;
    }
    return *Held;
}

// Drops the cached INSERT and DELETE statements. This must happen before the table's schema is
// detached, because both statements name that schema.
void tQentTable::ForgetPrepared()
{
    FInsertQuery.reset();
    FInsertSql.clear();
    FDeleteQuery.reset();
    FDeleteSql.clear();
}

// FTableName is a file name, and the SQL table and schema name is that name without its last
// extension: Stock.db gives Stock, a.b.db gives a.b, and a name with no dot is used whole.
QString tQentTable::SqlTableName() const
{
    const qsizetype dot = FTableName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? FTableName : FTableName.left(dot);
}

// The file is attached under a schema named after the table, so the name is repeated: Stock gives
// "Stock"."Stock".
QString tQentTable::QualifiedName() const
{
    return quoted(SqlTableName()) + QLatin1Char('.') + quoted(SqlTableName());
}

// Resolves FTableName inside the folder of the connection named FDatabaseName. When there is no
// such connection or its folder is empty, the bare name is used, relative to the current
// directory.
QString tQentTable::FileName() const
{
    tQentConnection* c = tQentConnection::Find(FDatabaseName);
    const QString folder = c ? c->ConnectPath() : QString();
    if (folder.isEmpty())
        return FTableName;
    return QDir(folder).filePath(FTableName);
}

bool tQentTable::Exists() const
{
    return QFileInfo::exists(FileName());
}

// The non-calculated field definitions, in declared order; CheckStructure requires every one of
// them to be present in the file.
QStringList tQentTable::StoredColumns() const
{
    QStringList cols;
    for (const tFieldDef& d : FieldDefs)
        if (!d.Calculated)
            cols << d.Name;
    return cols;
}

// An existing file is never replaced: making the table fails if the file is already there.
void tQentTable::CreateTable(bool Indexes)
{
    tQentConnection* c = Connection();
    if (Exists())
        throw EDatabaseError(QStringLiteral("The table file ") + QDir::toNativeSeparators(FileName()) +
                             QStringLiteral(" already exists"));
    QStringList cols;
    for (const tFieldDef& d : FieldDefs) {
        if (d.Calculated)
            continue;
        QString type;
        switch (d.DataType) {
        // AutoInc becomes the rowid alias, which is why Post takes a new row's value from
        // lastInsertId.
        case tFieldType::AutoInc: type = QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"); break;
        case tFieldType::Integer: type = QStringLiteral("INTEGER"); break;
        case tFieldType::SmallInt: type = QStringLiteral("SMALLINT"); break;
        case tFieldType::String:
            // The size is declared; SQLite stores longer values whole.
            type = QStringLiteral("VARCHAR(%1)").arg(d.Size);
            break;
        case tFieldType::Boolean: type = QStringLiteral("BOOLEAN"); break;
        case tFieldType::DateTime: type = QStringLiteral("TIMESTAMP"); break;
        case tFieldType::Memo: type = QStringLiteral("BLOB"); break;
        }
        cols << quoted(d.Name) + QLatin1Char(' ') + type;
    }
    // The file is made under a passing name and renamed into place when it
    // is complete, so that a process killed while making it never leaves a
    // half-made table behind under the real name.
    const QString schema = SqlTableName();
    const QString final = FileName();
    const QString passing = final + QStringLiteral(".new");
    // Files left by an interrupted make, including SQLite's rollback journal, are removed first so
    // the attach starts from an empty file.
    for (const QString& leftover : {passing, passing + QStringLiteral("-journal")})
        if (QFileInfo::exists(leftover) && !QFile::remove(leftover))
            throw EDatabaseError(QStringLiteral("Cannot remove ") + QDir::toNativeSeparators(leftover));
    c->AttachFile(schema, passing, true);
    // Every failure after the attach rolls back, detaches (ignoring a detach error so the real
    // message is kept), removes the partial file and raises; it never returns.
    auto failWith = [&](const QString& msg) {
        QSqlQuery(c->Database()).exec(QStringLiteral("ROLLBACK"));
        try {
            c->DetachFile(schema);
        } catch (...) {
        }
        QFile::remove(passing);
        throw EDatabaseError(QDir::toNativeSeparators(final) + QStringLiteral(": ") + msg);
    };
    {
        QSqlQuery q(c->Database());
        // A durable table is on the disk before it gets its name, so that a
        // crash never leaves an empty or torn file there that the next start
        // would refuse. The scratch tables are made again by every run and
        // need only survive the process: their making does not wait for the
        // disk.
        q.exec(QStringLiteral("PRAGMA ") + quoted(schema) +
               (Durable ? QStringLiteral(".synchronous=FULL") : QStringLiteral(".synchronous=OFF")));
        // The table and its indexes are made in one transaction, so the file ends up either
        // complete or rolled back.
        if (!q.exec(QStringLiteral("BEGIN")))
            failWith(q.lastError().databaseText());
        if (!q.exec(QStringLiteral("CREATE TABLE ") + QualifiedName() + QStringLiteral(" (") +
                    cols.join(QStringLiteral(", ")) + QLatin1Char(')')))
            failWith(q.lastError().databaseText());
        if (Indexes) {
            for (const tIndexDef& idx : std::as_const(IndexDefs)) {
                QStringList icols;
                // Index fields are a semicolon-separated list; empty entries are skipped and each
                // entry is trimmed, so "Code; Name;" gives "Code", "Name".
                for (const QString& f : idx.Fields.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                    icols << quoted(f.trimmed());
                // The index name carries the schema, while ON takes the bare table name, as
                // SQLite's CREATE INDEX syntax requires.
                if (!q.exec(QStringLiteral("CREATE INDEX ") + quoted(schema) + QLatin1Char('.') + quoted(idx.Name) +
                            QStringLiteral(" ON ") + quoted(SqlTableName()) + QStringLiteral(" (") +
                            icols.join(QStringLiteral(", ")) + QLatin1Char(')')))
                    failWith(q.lastError().databaseText());
            }
        }
        if (!q.exec(QStringLiteral("COMMIT")))
            failWith(q.lastError().databaseText());
    }
    // Detached before the rename, so the connection no longer has the passing file open when it is
    // moved.
    c->DetachFile(schema);
    if (!QFile::rename(passing, final)) {
        QFile::remove(passing);
        throw EDatabaseError(QStringLiteral("Cannot create the table file ") + QDir::toNativeSeparators(final));
    }
}

// Adds the declared indexes to an existing file and skips those already present. Any pending batch
// is committed first, so the indexes are not made inside it.
void tQentTable::CreateIndexes()
{
    tQentConnection* c = Connection();
    const QString schema = SqlTableName();
    const bool wasAttached = c->IsAttached(schema);
    c->AttachFile(schema, FileName(), false);
    c->CommitBatch();
    QSqlQuery q(c->Database());
    for (const tIndexDef& idx : std::as_const(IndexDefs)) {
        QStringList cols;
        for (const QString& f : idx.Fields.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            cols << quoted(f.trimmed());
        if (!q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS ") + quoted(schema) + QLatin1Char('.') +
                    quoted(idx.Name) + QStringLiteral(" ON ") + quoted(SqlTableName()) + QStringLiteral(" (") +
                    cols.join(QStringLiteral(", ")) + QLatin1Char(')')))
            throw EDatabaseError(QDir::toNativeSeparators(FileName()) + QStringLiteral(": ") +
                                 q.lastError().databaseText());
    }
    // Detaches again only if this call did the attaching and the table is not open.
    if (!wasAttached && !Active())
        c->DetachFile(schema);
}

void tQentTable::CheckStructure()
{
    tQentConnection* c = Connection();
    const QString schema = SqlTableName();
    const QString file = QDir::toNativeSeparators(FileName());
    // Every failure detaches the schema and raises, leaving the file as it was.
    auto fail = [&](const QString& reason) {
        try {
            c->DetachFile(schema);
        } catch (...) {
        }
        throw EDatabaseError(QStringLiteral("The table file ") + file + QStringLiteral(" cannot be used: ") + reason +
                             QStringLiteral(". The file has been left as it is."));
    };
    QSqlQuery q(c->Database());
    q.setForwardOnly(true);
    // Only durable tables get the integrity check. quick_check returns the single row "ok" when it
    // finds nothing wrong, otherwise one row per problem; the message is cut to 200 characters.
    if (Durable) {
        if (!q.exec(QStringLiteral("PRAGMA ") + quoted(schema) + QStringLiteral(".quick_check")))
            fail(q.lastError().databaseText());
        QStringList problems;
        while (q.next())
            problems << q.value(0).toString();
        if (problems != QStringList{QStringLiteral("ok")})
            fail(QStringLiteral("it is damaged (") + problems.join(QStringLiteral("; ")).left(200) + QLatin1Char(')'));
    }
    // table_info returns one row per column, with the column name in value 1; no rows means the
    // schema holds no such table. Names are compared in upper case, so letter case never counts as
    // a mismatch.
    if (!q.exec(QStringLiteral("PRAGMA ") + quoted(schema) + QStringLiteral(".table_info(") + quoted(SqlTableName()) +
                QLatin1Char(')')))
        fail(q.lastError().databaseText());
    QStringList present;
    while (q.next())
        present << q.value(1).toString().toUpper();
    if (present.isEmpty())
        fail(QStringLiteral("it holds no table ") + SqlTableName());
    QStringList missing;
    for (const QString& col : StoredColumns())
        if (!present.contains(col.toUpper()))
            missing << col;
    if (!missing.isEmpty())
        fail(QStringLiteral("its table ") + SqlTableName() + QStringLiteral(" lacks the columns ") +
             missing.join(QStringLiteral(", ")));
}

void tQentTable::InternalOpen()
{
    tQentConnection* c = Connection();
    const QString schema = SqlTableName();
    c->AttachFile(schema, FileName(), false);
    if (CheckOnOpen)
        CheckStructure();
    {
        QSqlQuery q(c->Database());
        // A durable table reaches the disk at every commit; the scratch
        // tables need only survive the process.
        q.exec(QStringLiteral("PRAGMA ") + quoted(schema) +
               (Durable ? QStringLiteral(".synchronous=FULL") : QStringLiteral(".synchronous=OFF")));
    }
    // Fields are made from FieldDefs only when none exist yet, so fields built before the open are
    // kept.
    if (FFields.empty())
        SetFieldDefs(FieldDefs);
    // A failed load detaches again, so a failed open leaves nothing attached; the original error
    // is then rethrown.
    try {
        InternalReload();
    } catch (...) {
        try {
            c->DetachFile(schema);
        } catch (...) {
        }
        throw;
    }
}

void tQentTable::InternalClose()
{
    // The statements name the table's schema, which is detached here.
    ForgetPrepared();
    // Find is used here, so nothing is committed or detached unless the connection exists and is
    // connected.
    tQentConnection* c = tQentConnection::Find(FDatabaseName);
    if (c && c->IsConnected()) {
        c->CommitBatch();
        c->DetachFile(SqlTableName());
    }
}

// With no index the order is rowid; with an index it is the index's fields followed by rowid, so
// rows with equal keys keep their insertion order. Index fields "Code;Name" give "Code", "Name",
// rowid. An unknown index name falls back to rowid.
QString tQentTable::OrderClause() const
{
    if (FIndexName.isEmpty())
        return QStringLiteral("rowid");
    for (const tIndexDef& idx : IndexDefs)
        if (idx.Name.compare(FIndexName, Qt::CaseInsensitive) == 0) {
            QStringList cols;
            for (const QString& f : idx.Fields.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                cols << quoted(f.trimmed());
            cols << QStringLiteral("rowid");
            return cols.join(QStringLiteral(", "));
        }
    return QStringLiteral("rowid");
}

// Null reads as an invalid QVariant. Memo comes back as bytes, with text converted to UTF-8. Other
// non-text types go through tQentField::Normalize, and a value it rejects reads as null instead of
// failing the whole load.
QVariant tQentTable::FromStorage(int FieldIndex, const QVariant& Value) const
{
    if (!Value.isValid() || Value.isNull())
        return {};
    const tQentField* f = FFields.at(static_cast<size_t>(FieldIndex)).get();
    switch (f->DataType()) {
    case tFieldType::Memo:
        return Value.typeId() == QMetaType::QByteArray ? Value.toByteArray() : Value.toString().toUtf8();
    case tFieldType::String: return Value.toString();
    default: try { return tQentField::Normalize(f->DataType(), Value, f->FieldName());
        } catch (const EDatabaseError&) {
            return {};
        }
    }
}

// The inverse of FromStorage: DateTime is written as local-time text in StorageDateTimeFormat,
// Boolean as 1 or 0, and every other non-text type as a 64-bit integer.
QVariant tQentTable::ToStorage(int FieldIndex, const QVariant& Value) const
{
    if (!Value.isValid() || Value.isNull())
        return {};
    const tQentField* f = FFields.at(static_cast<size_t>(FieldIndex)).get();
    switch (f->DataType()) {
    case tFieldType::DateTime: return Value.toDateTime().toLocalTime().toString(StorageDateTimeFormat);
    case tFieldType::Boolean: return QVariant::fromValue<qlonglong>(Value.toBool() ? 1 : 0);
    case tFieldType::Memo: return Value.toByteArray();
    case tFieldType::String: return Value.toString();
    default: return QVariant::fromValue<qlonglong>(Value.toLongLong());
    }
}

// Reads all rows into a new list and replaces FRows only after the whole read succeeds, so a
// failed reload keeps the previous rows. Value 0 is the rowid, and stored field i comes from value
// i+1.
void tQentTable::InternalReload()
{
    tQentConnection* c = Connection();
    const int n = StoredFieldCount();
    QStringList cols;
    for (int i = 0; i < n; ++i)
        cols << quoted(FFields.at(static_cast<size_t>(i))->FieldName());
    QSqlQuery q(c->Database());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT rowid, ") + cols.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
                QualifiedName() + QStringLiteral(" ORDER BY ") + OrderClause()))
        throw EDatabaseError(QDir::toNativeSeparators(FileName()) + QStringLiteral(": ") +
                             q.lastError().databaseText());
    QList<Row> rows;
    while (q.next()) {
        Row r;
        r.RowId = q.value(0).toLongLong();
        r.Values.resize(n);
        for (int i = 0; i < n; ++i)
            r.Values[i] = FromStorage(i, q.value(i + 1));
        rows.append(std::move(r));
    }
    // next() returns false on an error as well as at the end, so lastError is checked after the
    // loop.
    if (q.lastError().isValid())
        throw EDatabaseError(QDir::toNativeSeparators(FileName()) + QStringLiteral(": ") +
                             q.lastError().databaseText());
    FRows = std::move(rows);
}

void tQentTable::DoBeforeOpen()
{
    tQentDataSet::DoBeforeOpen();
    // Bound views stay still while the table opens.
    try {
        DisableControls();
        // The property records that this call disabled the controls, so DoAfterOpen re-enables
        // them only in that case and the calls stay paired.
        setProperty("marlowenOpenDisabled", true);
    } catch (...) {
    }
}

void tQentTable::DoAfterOpen()
{
    if (property("marlowenOpenDisabled").toBool()) {
        setProperty("marlowenOpenDisabled", false);
        EnableControls();
    }
    tQentDataSet::DoAfterOpen();
}

// A non-empty name must match a declared index, ignoring case; an empty name selects rowid order.
// On an open table, pending edits are posted, the rows are reloaded in the new order and the
// cursor returns to the same rowid.
void tQentTable::SetIndexName(const QString& Name)
{
    if (!Name.isEmpty()) {
        bool known = false;
        for (const tIndexDef& idx : std::as_const(IndexDefs))
            if (idx.Name.compare(Name, Qt::CaseInsensitive) == 0)
                known = true;
        if (!known)
            throw EDatabaseError(objectName() + QStringLiteral(": Index '") + Name + QStringLiteral("' not found"));
    }
    if (Active()) {
        CheckBrowseMode();
        FIndexName = Name;
        const qint64 id = FBufferRowId;
        InternalReload();
        // The reload restores the true index order, so the marker for order disturbed by earlier
        // posts is cleared.
        FOrderDirty = false;
        PositionOnRowId(id);
        NotifyDataSetChanged();
    } else {
        FIndexName = Name;
    }
}

void tQentTable::Append()
{
    // Pending edits are posted first. FPreviousCurrent is the row the new one goes after, and the
    // row Cancel returns to.
    CheckBrowseMode();
    FPreviousCurrent = FCurrent;
    ClearBuffer();
    RunCalcFields();
    SetState(tDataSetState::Insert);
    NotifyRecordChanged();
}

void tQentTable::Edit()
{
    CheckActive();
    // Calling Edit while already editing or inserting does nothing. EnsureOrder runs before the
    // cursor is looked at, and with no current row Edit starts an insert instead.
    if (FState == tDataSetState::Edit || FState == tDataSetState::Insert)
        return;
    EnsureOrder();
    if (FCurrent < 0) {
        Append();
        return;
    }
    SetState(tDataSetState::Edit);
}

void tQentTable::Post()
{
    CheckActive();
    if (FState != tDataSetState::Edit && FState != tDataSetState::Insert)
        return;
    tQentConnection* c = Connection();
    // A durable table commits any open batch so that its write stands alone; a scratch table joins
    // the open batch or begins one.
    if (Durable)
        c->CommitBatch();
    else
        c->BeginBatch();
    const int n = StoredFieldCount();
    QSqlQuery updating(c->Database());
    QSqlQuery* query = &updating;
    const bool inserting = FState == tDataSetState::Insert;
    if (inserting) {
        QStringList cols;
        QStringList marks;
        QVariantList values;
        for (int i = 0; i < n; ++i) {
            const tQentField* f = FFields.at(static_cast<size_t>(i)).get();
            // A null AutoInc field is left out so that SQLite assigns the value; a given value is
            // inserted as it is. When no columns remain, DEFAULT VALUES is used.
            if (f->DataType() == tFieldType::AutoInc && FBuffer.at(i).isNull())
                continue;
            cols << quoted(f->FieldName());
            marks << QStringLiteral("?");
            values << ToStorage(i, FBuffer.at(i));
        }
        QString sql = QStringLiteral("INSERT INTO ") + QualifiedName();
        sql += cols.isEmpty() ? QStringLiteral(" DEFAULT VALUES")
                              : QStringLiteral(" (") + cols.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                                    marks.join(QStringLiteral(", ")) + QLatin1Char(')');
        // The INSERT text depends on which AutoInc fields are null, so Prepared reuses the
        // statement only while that text stays the same.
        query = &Prepared(FInsertQuery, FInsertSql, sql);
        for (int i = 0; i < values.size(); ++i)
            query->bindValue(i, values.at(i));
    } else {
        QStringList sets;
        QVariantList values;
        for (int i = 0; i < n; ++i) {
            const tQentField* f = FFields.at(static_cast<size_t>(i)).get();
            if (f->DataType() == tFieldType::AutoInc)
                continue;
            sets << quoted(f->FieldName()) + QStringLiteral(" = ?");
            values << ToStorage(i, FBuffer.at(i));
        }
        // The UPDATE is prepared afresh on every post. AutoInc columns are not set, and the last
        // bound value is the row's rowid.
        updating.prepare(QStringLiteral("UPDATE ") + QualifiedName() + QStringLiteral(" SET ") +
                         sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE rowid = ?"));
        for (const QVariant& v : std::as_const(values))
            updating.addBindValue(v);
        updating.addBindValue(QVariant::fromValue<qlonglong>(FBufferRowId));
    }
    QSqlQuery& q = *query;
    if (!q.exec()) {
        const QString reason = q.lastError().databaseText();
        q.finish();
        throw EDatabaseError(objectName() + QStringLiteral(": ") + QDir::toNativeSeparators(FileName()) +
                             QStringLiteral(": ") + reason);
    }
    const qlonglong insertedId = inserting ? q.lastInsertId().toLongLong() : 0;
    // Done with, the statement holds nothing open until its next run.
    q.finish();
    // Null AutoInc fields take the new rowid, the value SQLite gives an INTEGER PRIMARY KEY
    // column, so the buffer matches the stored row.
    if (inserting) {
        FBufferRowId = insertedId;
        for (int i = 0; i < n; ++i)
            if (FFields.at(static_cast<size_t>(i))->DataType() == tFieldType::AutoInc && FBuffer.at(i).isNull())
                FBuffer[i] = QVariant::fromValue<qlonglong>(FBufferRowId);
    }
    Row r;
    r.RowId = FBufferRowId;
    r.Values = FBuffer.mid(0, n);
    // A new row is appended only when the rows are in plain, undisturbed rowid order and its rowid
    // is the largest (last 41, new 42). Otherwise it goes after the row that was current at
    // Append, and FOrderDirty marks the cache as out of OrderClause order.
    if (inserting) {
        const bool atEnd =
            FIndexName.isEmpty() && !FOrderDirty && (FRows.isEmpty() || FRows.constLast().RowId < r.RowId);
        if (atEnd) {
            FRows.append(r);
            FCurrent = static_cast<int>(FRows.size()) - 1;
        } else {
            // FPreviousCurrent is -1 on an empty table, which gives position 0.
            const int at = std::clamp(FPreviousCurrent + 1, 0, static_cast<int>(FRows.size()));
            FRows.insert(at, r);
            FCurrent = at;
            FOrderDirty = true;
        }
    } else if (FCurrent >= 0 && FCurrent < FRows.size()) {
        FRows[FCurrent] = r;
        if (!FIndexName.isEmpty())
            FOrderDirty = true;
    }
    if (Durable) {
        c->CommitBatch();
    } else {
        // Scratch tables commit once every BatchRows writes: the 1000th write commits and resets
        // the count.
        if (++FBatchRows >= BatchRows) {
            FBatchRows = 0;
            c->CommitBatch();
        }
    }
    FEof = false;
    FBof = false;
    FState = tDataSetState::Browse;
    RunCalcFields();
    // While controls are disabled, the notice is kept in FPendingChange instead of being emitted.
    if (FDisableCount > 0) {
        FPendingChange = true;
    } else {
        emit StateChanged();
        emit DataSetChanged();
    }
}

void tQentTable::Cancel()
{
    CheckActive();
    // Cancelling an insert returns to the row that was current at Append, clamped to the last row;
    // LoadCurrent then refills the buffer from the cached row.
    if (FState == tDataSetState::Insert)
        FCurrent = std::min(FPreviousCurrent, static_cast<int>(FRows.size()) - 1);
    if (FState == tDataSetState::Insert || FState == tDataSetState::Edit) {
        FState = tDataSetState::Browse;
        LoadCurrent();
        if (FDisableCount > 0) {
            FPendingChange = true;
        } else {
            emit StateChanged();
            emit RecordChanged();
        }
    }
}

void tQentTable::Delete()
{
    CheckActive();
    // Cancelling an insert discards the unsaved row without touching the file. An edit is
    // cancelled before the current row is deleted.
    if (FState == tDataSetState::Insert) {
        Cancel();
        return;
    }
    if (FState == tDataSetState::Edit)
        Cancel();
    EnsureOrder();
    if (FCurrent < 0 || FCurrent >= FRows.size())
        throw EDatabaseError(objectName() + QStringLiteral(": Cannot perform this operation on an empty dataset"));
    tQentConnection* c = Connection();
    if (Durable)
        c->CommitBatch();
    else
        c->BeginBatch();
    QSqlQuery& q = Prepared(FDeleteQuery, FDeleteSql,
                            QStringLiteral("DELETE FROM ") + QualifiedName() + QStringLiteral(" WHERE rowid = ?"));
    // The row is found in the file by its cached rowid.
    q.bindValue(0, QVariant::fromValue<qlonglong>(FRows.at(FCurrent).RowId));
    const bool deleted = q.exec();
    // The error text is taken before finish is called.
    const QString reason = deleted ? QString() : q.lastError().databaseText();
    q.finish();
    if (!deleted)
        throw EDatabaseError(objectName() + QStringLiteral(": ") + QDir::toNativeSeparators(FileName()) +
                             QStringLiteral(": ") + reason);
    // Deletes count toward the same batch as posts.
    if (!Durable && ++FBatchRows >= BatchRows) {
        FBatchRows = 0;
        c->CommitBatch();
    }
    // After the removal the cursor keeps its index, which now holds the next row, or moves back to
    // the new last row. Deleting index 4 of 5 rows leaves FCurrent at 3 with Eof set.
    const bool wasLast = FCurrent == FRows.size() - 1;
    FRows.removeAt(FCurrent);
    if (FCurrent >= FRows.size())
        FCurrent = static_cast<int>(FRows.size()) - 1;
    FEof = FRows.isEmpty() || wasLast;
    FBof = FRows.isEmpty() || FCurrent == 0;
    LoadCurrent();
    NotifyDataSetChanged();
}

void tQentTable::CheckBrowseMode()
{
    CheckActive();
    // Posts any pending edit or insert, so operations that move, append or reorder always start
    // from a saved row.
    if (FState == tDataSetState::Edit || FState == tDataSetState::Insert)
        Post();
}

// ------------------------------------------------------------- utilities

void DeleteAllRecords(tQentDataSet* DataSet)
{
    // A null or empty dataset is left alone. Only a tQentTable can delete rows; any other dataset
    // raises.
    if (!DataSet || DataSet->IsEmpty())
        return;
    auto* table = qobject_cast<tQentTable*>(DataSet);
    if (!table)
        throw EDatabaseError(DataSet->objectName() + QStringLiteral(": Cannot modify a read-only dataset"));
    DataSet->DisableControls();
    try {
        DataSet->First();
        // Delete leaves the cursor on the next row, so repeated deletes from First empty the
        // table. The loop also stops if the dataset closes or reaches Eof, and events are
        // processed between deletes.
        while (DataSet->Active() && !DataSet->Eof() && !DataSet->IsEmpty()) {
            table->Delete();
            QCoreApplication::processEvents();
        }
    } catch (...) {
        // Controls are re-enabled on the error path too, before the error is rethrown.
        DataSet->EnableControls();
        throw;
    }
    DataSet->EnableControls();
}
