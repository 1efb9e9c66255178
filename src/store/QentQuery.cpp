/*
 * Runs SQL on a named connection and turns a SELECT's result into the dataset's rows. SetSQL
 * rewrites :name parameters into positional ? marks once, keeping the distinct names in
 * FParamNames and each mark's name index in FOccurrences. Run binds FParams in mark order,
 * executes, builds field definitions from the result record and normalizes each fetched value.
 * Free functions keep named queries as children of QueryOwner and read their text from the QUERIES
 * table through QueryLookup, unless OnGetQueryText is set.
 */
#include "QentQuery.h"

#include "QentConnection.h"

#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtDebug>

#include <memory>

// Parent of every named query; it must be set before OpenNamedQuery or InsertRow creates a query.
QObject* QueryOwner = nullptr;
// Database used by a named query that is given no database name, and by the QUERIES lookup.
QString QueryDatabaseName;
// When set, supplies named-query text in place of the QUERIES lookup.
std::function<void(const QString&, QString&)> OnGetQueryText;

namespace {

bool isIdentStart(QChar c)
{
    return c.isLetter() || c == QLatin1Char('_');
}

bool isIdentChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Double and other unlisted types fall back to String, so numeric columns with fractions are read
// as text.
tFieldType fieldTypeOf(const QSqlField& f)
{
    switch (f.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort: return tFieldType::Integer;
    case QMetaType::Bool: return tFieldType::Boolean;
    case QMetaType::QDateTime:
    case QMetaType::QDate: return tFieldType::DateTime;
    case QMetaType::QByteArray: return tFieldType::Memo;
    default: return tFieldType::String;
    }
}

tQentQuery* findNamed(const QString& Name)
{
    if (!QueryOwner)
        return nullptr;
    // Searches only direct children of QueryOwner, by object name.
    return QueryOwner->findChild<tQentQuery*>(Name, Qt::FindDirectChildrenOnly);
}

QObject* requireOwner()
{
    if (!QueryOwner)
        throw EDatabaseError(QStringLiteral("No owner has been set for the named queries"));
    return QueryOwner;
}

// Values fill parameters in order of first appearance. More values than parameters raise from
// SetParam, and fewer leave the rest as they were. A query with no parameters ignores the values.
void assignByPosition(tQentQuery* Query, const QVariantList& Values)
{
    if (Query->ParamCount() == 0)
        return;
    for (int i = 0; i < Values.size(); ++i)
        Query->SetParam(i, Values.at(i));
}

} // namespace

tQentQuery::tQentQuery(QObject* Owner) : tQentDataSet(Owner)
{
}

tQentQuery::~tQentQuery()
{
    // Errors while closing are swallowed, since a destructor must not throw.
    try {
        Close();
    } catch (...) {
    }
}

// Names match case-insensitively, and repeated names share one slot. For example, "A = :id OR B =
// :ID AND C = :x" gives "A = ? OR B = ? AND C = ?", Names [id, x] and Occurrences [0, 0, 1]. Text
// inside quotes and comments is copied unchanged, so a colon there is never read as a parameter.
QString tQentQuery::PositionalSql(const QString& Text, QStringList* Names, QList<int>* Occurrences)
{
    QString out;
    out.reserve(Text.size());
    const qsizetype n = Text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = Text.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            // Quoted text or identifier, doubled quotes inside.
            qsizetype j = i + 1;
            while (j < n) {
                if (Text.at(j) == c) {
                    if (j + 1 < n && Text.at(j + 1) == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote copies everything to the end of the text.
            out += Text.mid(i, j - i + 1);
            i = j + 1;
            continue;
        }
        if (c == QLatin1Char('-') && i + 1 < n && Text.at(i + 1) == QLatin1Char('-')) {
            // A line comment runs up to, but not including, the newline.
            qsizetype j = Text.indexOf(QLatin1Char('\n'), i);
            if (j < 0)
                j = n;
            out += Text.mid(i, j - i);
            i = j;
            continue;
        }
        if (c == QLatin1Char('/') && i + 1 < n && Text.at(i + 1) == QLatin1Char('*')) {
            qsizetype j = Text.indexOf(QStringLiteral("*/"), i + 2);
            j = j < 0 ? n : j + 2;
            out += Text.mid(i, j - i);
            i = j;
            continue;
        }
        if (c == QLatin1Char(':')) {
            if (i + 1 < n && Text.at(i + 1) == QLatin1Char(':')) {
                out += QStringLiteral("::"); // a type cast
                i += 2;
                continue;
            }
            // A colon followed by anything other than a letter or underscore is copied as it is.
            if (i + 1 < n && isIdentStart(Text.at(i + 1))) {
                qsizetype j = i + 1;
                while (j < n && isIdentChar(Text.at(j)))
                    ++j;
                const QString name = Text.mid(i + 1, j - i - 1);
                int index = -1;
                for (int k = 0; k < Names->size(); ++k)
                    if (Names->at(k).compare(name, Qt::CaseInsensitive) == 0) {
                        index = k;
                        break;
                    }
                if (index < 0) {
                    index = static_cast<int>(Names->size());
                    Names->append(name);
                }
                Occurrences->append(index);
                out += QLatin1Char('?');
                i = j;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

void tQentQuery::SetSQL(const QString& Text)
{
    // Closes first and resets every parameter to null, so values must be set after the text.
    Close();
    FSQL = Text;
    FParamNames.clear();
    FOccurrences.clear();
    FPositionalSql = PositionalSql(Text, &FParamNames, &FOccurrences);
    FParams = QVariantList(FParamNames.size());
    FPrepared = false;
}

QVariant tQentQuery::Param(int Index) const
{
    if (Index < 0 || Index >= FParams.size())
        throw EDatabaseError(objectName() + QStringLiteral(": parameter index %1 out of range").arg(Index));
    return FParams.at(Index);
}

void tQentQuery::SetParam(int Index, const QVariant& Value)
{
    if (Index < 0 || Index >= FParams.size())
        throw EDatabaseError(objectName() + QStringLiteral(": parameter index %1 out of range").arg(Index));
    FParams[Index] = Value;
}

void tQentQuery::SetParamByName(const QString& Name, const QVariant& Value)
{
    // Setting the value once covers every mark with that name, since they all share one slot.
    for (int k = 0; k < FParamNames.size(); ++k)
        if (FParamNames.at(k).compare(Name, Qt::CaseInsensitive) == 0) {
            FParams[k] = Value;
            return;
        }
    throw EDatabaseError(objectName() + QStringLiteral(": Parameter '") + Name + QStringLiteral("' not found"));
}

// Only checks that the connection exists and is connected; the statement itself is prepared again
// on each Run.
void tQentQuery::Prepare()
{
    Connection(); // raises when the database is missing
    FPrepared = true;
}

void tQentQuery::Run(bool Select)
{
    tQentConnection* c = Connection();
    if (FSQL.trimmed().isEmpty())
        throw EDatabaseError(objectName() + QStringLiteral(": No SQL statement available"));
    // A write on the local connection first commits any open catalogue batch.
    if (c->IsLocal() && !Select)
        c->CommitBatch();
    QSqlQuery q(c->Database());
    q.setForwardOnly(true);
    if (!q.prepare(FPositionalSql))
        throw EDatabaseError(objectName() + QStringLiteral(": ") + q.lastError().text());
    // There is one bind per mark, in mark order, so a repeated name is bound as often as it
    // appears.
    for (int index : std::as_const(FOccurrences)) {
        QVariant v = FParams.at(index);
        if (c->IsLocal()) {
            // The local tables keep dates as text and flags as numbers.
            if (v.typeId() == QMetaType::QDateTime)
                v = v.toDateTime().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            else if (v.typeId() == QMetaType::Bool)
                v = QVariant::fromValue<qlonglong>(v.toBool() ? 1 : 0);
        }
        q.addBindValue(v);
    }
    if (!q.exec())
        throw EDatabaseError(objectName() + QStringLiteral(": ") + q.lastError().text());
    FRowsAffected = q.numRowsAffected();
    if (!Select)
        return;
    // This is checked only after exec, so a statement that returns no rows has already run when it
    // is opened as a dataset.
    if (!q.isSelect())
        throw EDatabaseError(objectName() + QStringLiteral(": the statement returns no rows"));
    const QSqlRecord rec = q.record();
    QList<tFieldDef> defs;
    for (int i = 0; i < rec.count(); ++i) {
        tFieldDef d;
        d.Name = rec.fieldName(i);
        d.DataType = fieldTypeOf(rec.field(i));
        defs << d;
    }
    SetFieldDefs(defs);
    QList<Row> rows;
    // Row ids are 1-based positions in fetch order. After a reload, PositionOnRowId therefore
    // returns to the same position, not necessarily the same record.
    qint64 id = 0;
    while (q.next()) {
        Row r;
        r.RowId = ++id;
        r.Values.resize(rec.count());
        for (int i = 0; i < rec.count(); ++i) {
            const QVariant raw = q.value(i);
            // A value that will not convert to its column type is kept raw instead of failing the
            // fetch.
            try {
                r.Values[i] = tQentField::Normalize(defs.at(i).DataType, raw, defs.at(i).Name);
            } catch (const EDatabaseError&) {
                r.Values[i] = raw;
            }
        }
        rows.append(std::move(r));
    }
    if (q.lastError().isValid())
        throw EDatabaseError(objectName() + QStringLiteral(": ") + q.lastError().text());
    // FRows is replaced only after the whole fetch has succeeded.
    FRows = std::move(rows);
}

void tQentQuery::InternalOpen()
{
    Run(true);
}

void tQentQuery::InternalReload()
{
    Run(true);
}

void tQentQuery::ExecSQL()
{
    // Closes any open result first; afterwards only RowsAffected reflects the run.
    Close();
    Run(false);
}

// ------------------------------------------------------------ named queries

tQentQuery* QueryLookup()
{
    // Created on first use, kept for the life of the program, and given no owner.
    static std::unique_ptr<tQentQuery> lookup;
    if (!lookup) {
        lookup = std::make_unique<tQentQuery>();
        lookup->setObjectName(QStringLiteral("QueryLookup"));
        lookup->SetSQL(QStringLiteral("SELECT * FROM QUERIES WHERE QUERY_NAME = :QUERY_NAME"));
    }
    return lookup.get();
}

void LookupQueryText(const QString& QueryName, QString& SqlText)
{
    tQentQuery* q = QueryLookup();
    // The database name is taken from QueryDatabaseName for as long as the lookup has none of its
    // own.
    if (q->DatabaseName().isEmpty())
        q->SetDatabaseName(QueryDatabaseName);
    q->Close();
    q->SetParam(0, QueryName);
    q->Open();
    tQentField* f = q->FindField(QStringLiteral("QUERY_TEXT"));
    // A result without a QUERY_TEXT column gives empty text.
    SqlText = f ? f->AsString() : QString();
}

void GetQueryText(const QString& QueryName, QString& SqlText)
{
    if (OnGetQueryText)
        OnGetQueryText(QueryName, SqlText);
    else
        LookupQueryText(QueryName, SqlText);
}

// Always returns the query unopened. A new query gets its text and values and is prepared. An
// existing one is closed, given fresh text (which resets its parameters) and refilled with the
// values.
tQentQuery* OpenNamedQuery(const QString& QueryName, const QVariantList& Values, const QString& DatabaseName)
{
    tQentQuery* q = findNamed(QueryName);
    if (!q) {
        q = new tQentQuery(requireOwner());
        q->setObjectName(QueryName);
        q->SetDatabaseName(DatabaseName.isEmpty() ? QueryDatabaseName : DatabaseName);
        QString sql;
        GetQueryText(QueryName, sql);
        q->SetSQL(sql);
        assignByPosition(q, Values);
        q->Prepare();
        return q;
    }
    // When the first value is an empty string, an existing query is returned untouched, without
    // closing it or reading its text again.
    if (!Values.isEmpty() && Values.first().typeId() == QMetaType::QString && Values.first().toString().isEmpty())
        return q;
    q->Close();
    QString sql;
    GetQueryText(QueryName, sql);
    q->SetSQL(sql);
    assignByPosition(q, Values);
    return q;
}

void CloseNamedQuery(const QString& QueryName)
{
    tQentQuery* q = findNamed(QueryName);
    if (!q)
        return;
    try {
        q->Close();
    } catch (...) {
    }
    // Deletes the query object, so any pointer returned earlier for this name must not be used
    // afterwards.
    delete q;
}

// Returns true when at least one row was affected. The statement is built only on the first call
// for QueryName. Later calls reuse its text and only assign new values, ignoring TableName and
// FieldNames.
bool InsertRow(const QString& QueryName, const QString& TableName, const QStringList& FieldNames,
               const QVariantList& Values, const QString& DatabaseName)
{
    tQentQuery* q = findNamed(QueryName);
    if (q) {
        q->Close();
        assignByPosition(q, Values);
    } else {
        q = new tQentQuery(requireOwner());
        q->setObjectName(QueryName);
        q->SetDatabaseName(DatabaseName.isEmpty() ? QueryDatabaseName : DatabaseName);
        QStringList marks;
        for (int i = 0; i < Values.size(); ++i)
            marks << QLatin1Char(':') + QString(FieldNames.value(i)).replace(QLatin1Char(' '), QLatin1Char('_'));
        q->SetSQL(QStringLiteral("INSERT INTO ") + TableName + QStringLiteral(" (") +
                  FieldNames.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                  marks.join(QStringLiteral(", ")) + QLatin1Char(')'));
        assignByPosition(q, Values);
        q->Prepare();
    }
    q->ExecSQL();
    return q->RowsAffected() > 0;
}
