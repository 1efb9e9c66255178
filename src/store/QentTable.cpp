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

namespace {

constexpr int BatchRows = 1000;

const QString StorageDateTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

QString quoted(const QString& Identifier)
{
    QString s = Identifier;
    s.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

QDateTime parseDateTime(const QString& Text, bool* Ok)
{
    const QString t = Text.trimmed();
    static const QStringList formats = {
        QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
        QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"), QStringLiteral("yyyy-MM-ddTHH:mm:ss"),
        QStringLiteral("yyyy-MM-dd HH:mm"),        QStringLiteral("yyyy-MM-dd"),
    };
    for (const QString& f : formats) {
        const QDateTime dt = QDateTime::fromString(t, f);
        if (dt.isValid()) {
            *Ok = true;
            return dt;
        }
    }
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (dt.isValid()) {
        *Ok = true;
        return dt.toLocalTime();
    }
    *Ok = false;
    return {};
}

bool isNumericType(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Double:
    case QMetaType::Float: return true;
    default: return false;
    }
}

QString notValid(const QString& Text, const char* What)
{
    return QLatin1Char('\'') + Text + QStringLiteral("' is not a valid ") + QLatin1String(What);
}

} // namespace

EDatabaseError::EDatabaseError(const QString& Message) : std::runtime_error(Message.toStdString()), FMessage(Message)
{
}

// ---------------------------------------------------------------- fields

tQentField::tQentField(tQentDataSet* DataSet, const tFieldDef& Def, int Index)
    : FDataSet(DataSet), FDef(Def), FIndex(Index)
{
}

QVariant tQentField::Normalize(tFieldType Type, const QVariant& Value, const QString& FieldName)
{
    if (!Value.isValid() || Value.isNull())
        return {};
    switch (Type) {
    case tFieldType::String:
        if (Value.typeId() == QMetaType::QDateTime)
            return Value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (Value.typeId() == QMetaType::Bool)
            return Value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        if (Value.typeId() == QMetaType::QByteArray)
            return QString::fromUtf8(Value.toByteArray());
        return Value.toString();
    case tFieldType::Memo:
        if (Value.typeId() == QMetaType::QByteArray)
            return Value.toByteArray();
        return Value.toString().toUtf8();
    case tFieldType::AutoInc:
    case tFieldType::Integer:
    case tFieldType::SmallInt: {
        qint64 n = 0;
        if (Value.typeId() == QMetaType::Bool) {
            n = Value.toBool() ? 1 : 0;
        } else if (isNumericType(Value)) {
            n = Value.toLongLong();
        } else {
            const QString t = Value.toString().trimmed();
            if (t.isEmpty())
                return {};
            bool ok = false;
            n = t.toLongLong(&ok);
            if (!ok)
                throw EDatabaseError(notValid(Value.toString(), "integer value"));
        }
        if (Type == tFieldType::SmallInt && (n < -32768 || n > 32767))
            throw EDatabaseError(QStringLiteral("%1 is not a valid value for field '%2'").arg(n).arg(FieldName));
        return QVariant::fromValue<qlonglong>(n);
    }
    case tFieldType::Boolean: {
        if (Value.typeId() == QMetaType::Bool)
            return Value.toBool();
        if (isNumericType(Value))
            return Value.toLongLong() != 0;
        const QString t = Value.toString().trimmed().toLower();
        if (t.isEmpty())
            return {};
        if (t == QLatin1String("true") || t == QLatin1String("t") || t == QLatin1String("yes") ||
            t == QLatin1String("y") || t == QLatin1String("1"))
            return true;
        if (t == QLatin1String("false") || t == QLatin1String("f") || t == QLatin1String("no") ||
            t == QLatin1String("n") || t == QLatin1String("0"))
            return false;
        throw EDatabaseError(notValid(Value.toString(), "boolean value"));
    }
    case tFieldType::DateTime: {
        if (Value.typeId() == QMetaType::QDateTime)
            return Value.toDateTime().toLocalTime();
        if (Value.typeId() == QMetaType::QDate)
            return Value.toDate().startOfDay();
        const QString t = Value.toString().trimmed();
        if (t.isEmpty())
            return {};
        bool ok = false;
        const QDateTime dt = parseDateTime(t, &ok);
        if (!ok)
            throw EDatabaseError(notValid(Value.toString(), "date and time"));
        return dt;
    }
    }
    return Value;
}

QVariant tQentField::Value() const
{
    FDataSet->CheckActive();
    if (FIndex < FDataSet->FBuffer.size())
        return FDataSet->FBuffer.at(FIndex);
    return {};
}

bool tQentField::IsNull() const
{
    const QVariant v = Value();
    return !v.isValid() || v.isNull();
}

QString tQentField::AsString() const
{
    const QVariant v = Value();
    if (!v.isValid() || v.isNull())
        return {};
    switch (FDef.DataType) {
    case tFieldType::Memo: return QString::fromUtf8(v.toByteArray());
    case tFieldType::Boolean: return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case tFieldType::DateTime:
        return Normalize(tFieldType::DateTime, v, FDef.Name)
            .toDateTime()
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    default: return Normalize(tFieldType::String, v, FDef.Name).toString();
    }
}

qint64 tQentField::AsLargeInt() const
{
    const QVariant v = Normalize(tFieldType::Integer, Value(), FDef.Name);
    return v.isNull() ? 0 : v.toLongLong();
}

int tQentField::AsInteger() const
{
    const qint64 n = AsLargeInt();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw EDatabaseError(QStringLiteral("%1 is out of range for an integer").arg(n));
    return static_cast<int>(n);
}

QDateTime tQentField::AsDateTime() const
{
    const QVariant v = Normalize(tFieldType::DateTime, Value(), FDef.Name);
    return v.isNull() ? QDateTime() : v.toDateTime();
}

bool tQentField::AsBoolean() const
{
    const QVariant v = Normalize(tFieldType::Boolean, Value(), FDef.Name);
    return v.isNull() ? false : v.toBool();
}

QByteArray tQentField::AsBytes() const
{
    const QVariant v = Value();
    if (!v.isValid() || v.isNull())
        return {};
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return AsString().toUtf8();
}

void tQentField::SetValue(const QVariant& Value)
{
    FDataSet->CheckActive();
    const tDataSetState s = FDataSet->State();
    if (FDef.Calculated) {
        if (s != tDataSetState::CalcFields && s != tDataSetState::Edit && s != tDataSetState::Insert)
            throw EDatabaseError(FDataSet->objectName() + QStringLiteral(": Dataset not in edit or insert mode"));
    } else if (s != tDataSetState::Edit && s != tDataSetState::Insert) {
        throw EDatabaseError(FDataSet->objectName() + QStringLiteral(": Dataset not in edit or insert mode"));
    }
    if (FDef.DataType == tFieldType::AutoInc && !FDef.Calculated)
        throw EDatabaseError(QStringLiteral("Field '") + FDef.Name + QStringLiteral("' cannot be modified"));
    const QVariant v = Normalize(FDef.DataType, Value, FDef.Name);
    if (FDataSet->FBuffer.size() <= FIndex)
        FDataSet->FBuffer.resize(FIndex + 1);
    FDataSet->FBuffer[FIndex] = v;
    if (s != tDataSetState::CalcFields)
        FDataSet->NotifyRecordChanged();
}

void tQentField::SetAsString(const QString& Value)
{
    SetValue(Value);
}
void tQentField::SetAsInteger(int Value)
{
    SetValue(QVariant::fromValue<qlonglong>(Value));
}
void tQentField::SetAsLargeInt(qint64 Value)
{
    SetValue(QVariant::fromValue<qlonglong>(Value));
}
void tQentField::SetAsDateTime(const QDateTime& Value)
{
    SetValue(Value);
}
void tQentField::SetAsBoolean(bool Value)
{
    SetValue(Value);
}
void tQentField::SetAsBytes(const QByteArray& Value)
{
    SetValue(Value);
}
void tQentField::Clear()
{
    SetValue(QVariant());
}

void tQentField::LoadFromFile(const QString& FileName)
{
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly))
        throw EDatabaseError(QStringLiteral("Cannot open file ") + QDir::toNativeSeparators(FileName) +
                             QStringLiteral(": ") + f.errorString());
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw EDatabaseError(QStringLiteral("Cannot read file ") + QDir::toNativeSeparators(FileName) +
                             QStringLiteral(": ") + f.errorString());
    SetValue(bytes);
}

// --------------------------------------------------------------- dataset

tQentDataSet::tQentDataSet(QObject* Owner) : QObject(Owner)
{
}

tQentDataSet::~tQentDataSet()
{
    if (FRegisteredWith)
        FRegisteredWith->UnregisterDataSet(this);
}

void tQentDataSet::SetDatabaseName(const QString& Name)
{
    if (Active())
        throw EDatabaseError(objectName() + QStringLiteral(": Cannot perform this operation on an open dataset"));
    FDatabaseName = Name;
}

tQentConnection* tQentDataSet::Connection() const
{
    tQentConnection* c = tQentConnection::Find(FDatabaseName);
    if (!c)
        throw EDatabaseError(objectName() + QStringLiteral(": database '") + FDatabaseName +
                             QStringLiteral("' not found"));
    if (!c->IsConnected())
        throw EDatabaseError(objectName() + QStringLiteral(": database '") + FDatabaseName +
                             QStringLiteral("' is not connected"));
    return c;
}

void tQentDataSet::CheckActive() const
{
    if (!Active())
        throw EDatabaseError(objectName() + QStringLiteral(": Cannot perform this operation on a closed dataset"));
}

void tQentDataSet::CheckBrowseMode()
{
    CheckActive();
}

void tQentDataSet::SetFieldDefs(const QList<tFieldDef>& Defs)
{
    FFields.clear();
    int i = 0;
    // Stored fields first, then calculated ones, so that a row's values
    // index the same way as the buffer.
    for (const tFieldDef& d : Defs)
        if (!d.Calculated)
            FFields.push_back(std::make_unique<tQentField>(this, d, i++));
    for (const tFieldDef& d : Defs)
        if (d.Calculated)
            FFields.push_back(std::make_unique<tQentField>(this, d, i++));
}

int tQentDataSet::StoredFieldCount() const
{
    int n = 0;
    for (const auto& f : FFields)
        if (!f->Calculated())
            ++n;
    return n;
}

QList<tQentField*> tQentDataSet::Fields() const
{
    QList<tQentField*> list;
    for (const auto& f : FFields)
        list << f.get();
    return list;
}

tQentField* tQentDataSet::FindField(const QString& Name) const
{
    for (const auto& f : FFields)
        if (f->FieldName().compare(Name, Qt::CaseInsensitive) == 0)
            return f.get();
    return nullptr;
}

tQentField* tQentDataSet::FieldByName(const QString& Name) const
{
    tQentField* f = FindField(Name);
    if (!f)
        throw EDatabaseError(objectName() + QStringLiteral(": Field '") + Name + QStringLiteral("' not found"));
    return f;
}

void tQentDataSet::SetState(tDataSetState State)
{
    if (FState == State)
        return;
    FState = State;
    if (FDisableCount > 0)
        FPendingChange = true;
    else
        emit StateChanged();
}

void tQentDataSet::NotifyDataSetChanged()
{
    if (FDisableCount > 0) {
        FPendingChange = true;
        return;
    }
    emit DataSetChanged();
}

void tQentDataSet::NotifyRecordChanged()
{
    if (FDisableCount > 0) {
        FPendingChange = true;
        return;
    }
    emit RecordChanged();
}

void tQentDataSet::DisableControls()
{
    ++FDisableCount;
}

void tQentDataSet::EnableControls()
{
    if (FDisableCount == 0)
        return;
    if (--FDisableCount == 0 && FPendingChange) {
        FPendingChange = false;
        emit StateChanged();
        emit DataSetChanged();
    }
}

void tQentDataSet::ClearBuffer()
{
    FBuffer = QVector<QVariant>(FieldCount());
    FBufferRowId = 0;
}

void tQentDataSet::RunCalcFields()
{
    bool any = false;
    for (const auto& f : FFields)
        if (f->Calculated()) {
            any = true;
            FBuffer[f->Index()] = QVariant();
        }
    if (!any || !OnCalcFields)
        return;
    const tDataSetState saved = FState;
    FState = tDataSetState::CalcFields;
    try {
        OnCalcFields(this);
    } catch (...) {
        // A calculation that fails leaves its fields empty.
    }
    FState = saved;
}

void tQentDataSet::LoadCurrent()
{
    ClearBuffer();
    if (FCurrent >= 0 && FCurrent < FRows.size()) {
        const Row& r = FRows.at(FCurrent);
        for (int i = 0; i < r.Values.size() && i < FBuffer.size(); ++i)
            FBuffer[i] = r.Values.at(i);
        FBufferRowId = r.RowId;
    }
    RunCalcFields();
}

void tQentDataSet::PositionOnRowId(qint64 RowId)
{
    int found = -1;
    for (int i = 0; i < FRows.size(); ++i)
        if (FRows.at(i).RowId == RowId) {
            found = i;
            break;
        }
    if (found < 0)
        found = std::min(FCurrent, static_cast<int>(FRows.size()) - 1);
    FCurrent = FRows.isEmpty() ? -1 : std::max(found, 0);
    FEof = FRows.isEmpty();
    FBof = FRows.isEmpty();
    LoadCurrent();
}

void tQentDataSet::EnsureOrder() const
{
    if (!FOrderDirty || !Active())
        return;
    auto* self = const_cast<tQentDataSet*>(this);
    const qint64 id = FBufferRowId;
    const bool eof = FEof;
    const bool bof = FBof;
    self->InternalReload();
    self->FOrderDirty = false;
    self->PositionOnRowId(id);
    if (!self->FRows.isEmpty()) {
        self->FEof = eof;
        self->FBof = bof;
    }
}

void tQentDataSet::DoBeforeOpen()
{
    if (BeforeOpen)
        BeforeOpen(this);
}

void tQentDataSet::DoAfterOpen()
{
    if (AfterOpen)
        AfterOpen(this);
    NotifyRecordChanged();
}

void tQentDataSet::Open()
{
    if (Active())
        return;
    DoBeforeOpen();
    try {
        InternalOpen();
        tQentConnection* c = tQentConnection::Find(FDatabaseName);
        if (c) {
            c->RegisterDataSet(this);
            FRegisteredWith = c;
        }
        FOrderDirty = false;
        FState = tDataSetState::Browse;
        FCurrent = FRows.isEmpty() ? -1 : 0;
        FBof = true;
        FEof = FRows.isEmpty();
        LoadCurrent();
    } catch (...) {
        FRows.clear();
        FState = tDataSetState::Inactive;
        if (FDisableCount > 0 && property("marlowenOpenDisabled").toBool()) {
            setProperty("marlowenOpenDisabled", false);
            EnableControls();
        }
        throw;
    }
    if (FDisableCount > 0) {
        FPendingChange = true;
    } else {
        emit StateChanged();
        emit DataSetChanged();
    }
    DoAfterOpen();
}

void tQentDataSet::Close()
{
    if (!Active())
        return;
    // A pending insert or edit is discarded.
    FState = tDataSetState::Browse;
    try {
        InternalClose();
    } catch (...) {
        FState = tDataSetState::Inactive;
        FRows.clear();
        FBuffer.clear();
        throw;
    }
    FState = tDataSetState::Inactive;
    FRows.clear();
    FBuffer.clear();
    FCurrent = -1;
    FEof = FBof = true;
    if (FRegisteredWith) {
        FRegisteredWith->UnregisterDataSet(this);
        FRegisteredWith = nullptr;
    }
    if (FDisableCount > 0) {
        FPendingChange = true;
    } else {
        emit StateChanged();
        emit DataSetChanged();
    }
}

void tQentDataSet::SetActive(bool Value)
{
    if (Value)
        Open();
    else
        Close();
}

void tQentDataSet::Refresh()
{
    CheckBrowseMode();
    const qint64 id = FBufferRowId;
    InternalReload();
    FOrderDirty = false;
    PositionOnRowId(id);
    NotifyDataSetChanged();
}

void tQentDataSet::First()
{
    CheckBrowseMode();
    EnsureOrder();
    FCurrent = FRows.isEmpty() ? -1 : 0;
    FBof = true;
    FEof = FRows.isEmpty();
    LoadCurrent();
    NotifyRecordChanged();
}

void tQentDataSet::Last()
{
    CheckBrowseMode();
    EnsureOrder();
    FCurrent = static_cast<int>(FRows.size()) - 1;
    FEof = true;
    FBof = FRows.isEmpty();
    LoadCurrent();
    NotifyRecordChanged();
}

void tQentDataSet::Next()
{
    CheckBrowseMode();
    EnsureOrder();
    if (FCurrent + 1 < FRows.size()) {
        ++FCurrent;
        FBof = false;
        FEof = false;
        LoadCurrent();
    } else {
        FEof = true;
    }
    NotifyRecordChanged();
}

void tQentDataSet::Prior()
{
    CheckBrowseMode();
    EnsureOrder();
    if (FCurrent > 0) {
        --FCurrent;
        FBof = false;
        FEof = false;
        LoadCurrent();
    } else {
        FBof = true;
    }
    NotifyRecordChanged();
}

int tQentDataSet::MoveBy(int Distance)
{
    int moved = 0;
    while (Distance > 0 && !Eof()) {
        Next();
        if (!Eof()) {
            ++moved;
        }
        --Distance;
    }
    while (Distance < 0 && !Bof()) {
        Prior();
        if (!Bof())
            --moved;
        ++Distance;
    }
    return moved;
}

bool tQentDataSet::Eof() const
{
    if (!Active())
        return true;
    return FEof;
}

bool tQentDataSet::Bof() const
{
    if (!Active())
        return true;
    return FBof;
}

int tQentDataSet::RecordCount() const
{
    if (!Active())
        return 0;
    EnsureOrder();
    return static_cast<int>(FRows.size());
}

bool tQentDataSet::IsEmpty() const
{
    if (!Active())
        return true;
    if (FState == tDataSetState::Insert)
        return false;
    return RecordCount() == 0;
}

int tQentDataSet::RecNo() const
{
    if (!Active() || FState == tDataSetState::Insert)
        return 0;
    EnsureOrder();
    return FCurrent + 1;
}

void tQentDataSet::SetRecNo(int Value)
{
    CheckBrowseMode();
    EnsureOrder();
    if (Value < 1 || Value > FRows.size())
        return;
    FCurrent = Value - 1;
    FEof = false;
    FBof = false;
    LoadCurrent();
    NotifyRecordChanged();
}

bool tQentDataSet::Locate(const QString& KeyFields, const QVariant& KeyValue, int Options)
{
    return Locate(KeyFields, QVariantList{KeyValue}, Options);
}

bool tQentDataSet::Locate(const QString& KeyFields, const QVariantList& KeyValues, int Options)
{
    CheckBrowseMode();
    EnsureOrder();
    QList<tQentField*> fields;
    for (const QString& name : KeyFields.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        tQentField* f = FieldByName(name.trimmed());
        if (f->Calculated())
            throw EDatabaseError(objectName() + QStringLiteral(": Field '") + f->FieldName() +
                                 QStringLiteral("' cannot be used to locate"));
        fields << f;
    }
    if (fields.isEmpty() || fields.size() != KeyValues.size())
        throw EDatabaseError(objectName() + QStringLiteral(": Locate needs one value per key field"));
    const Qt::CaseSensitivity cs = (Options & loCaseInsensitive) ? Qt::CaseInsensitive : Qt::CaseSensitive;
    QList<QVariant> keys;
    for (int k = 0; k < fields.size(); ++k) {
        const tFieldType t = fields.at(k)->DataType();
        const bool text = t == tFieldType::String || t == tFieldType::Memo;
        keys << (text ? tQentField::Normalize(tFieldType::String, KeyValues.at(k), fields.at(k)->FieldName())
                      : tQentField::Normalize(t, KeyValues.at(k), fields.at(k)->FieldName()));
    }
    for (int i = 0; i < FRows.size(); ++i) {
        bool match = true;
        for (int k = 0; k < fields.size() && match; ++k) {
            const tQentField* f = fields.at(k);
            const QVariant v = FRows.at(i).Values.value(f->Index());
            const QVariant& key = keys.at(k);
            const bool vNull = !v.isValid() || v.isNull();
            const bool kNull = !key.isValid() || key.isNull();
            if (vNull || kNull) {
                match = vNull && kNull;
                continue;
            }
            if (f->DataType() == tFieldType::String || f->DataType() == tFieldType::Memo) {
                const QString sv = tQentField::Normalize(tFieldType::String, v, f->FieldName()).toString();
                const QString sk = key.toString();
                match = (Options & loPartialKey) ? sv.startsWith(sk, cs) : sv.compare(sk, cs) == 0;
            } else if (f->DataType() == tFieldType::DateTime) {
                match = v.toDateTime() == key.toDateTime();
            } else if (f->DataType() == tFieldType::Boolean) {
                match = v.toBool() == key.toBool();
            } else {
                match = v.toLongLong() == key.toLongLong();
            }
        }
        if (match) {
            FCurrent = i;
            FEof = false;
            FBof = false;
            LoadCurrent();
            NotifyRecordChanged();
            return true;
        }
    }
    return false;
}

QVariantList tQentDataSet::RecordValues(int RecIndex)
{
    CheckActive();
    EnsureOrder();
    QVariantList out;
    if (RecIndex < 0 || RecIndex >= FRows.size())
        return out;
    const QVector<QVariant> savedBuffer = FBuffer;
    const qint64 savedId = FBufferRowId;
    const int savedCurrent = FCurrent;
    FCurrent = RecIndex;
    LoadCurrent();
    for (const QVariant& v : std::as_const(FBuffer))
        out << v;
    FCurrent = savedCurrent;
    FBuffer = savedBuffer;
    FBufferRowId = savedId;
    return out;
}

// ----------------------------------------------------------------- table

tQentTable::tQentTable(QObject* Owner) : tQentDataSet(Owner)
{
}

tQentTable::~tQentTable()
{
    try {
        Close();
    } catch (...) {
    }
}

QString tQentTable::SqlTableName() const
{
    const qsizetype dot = FTableName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? FTableName : FTableName.left(dot);
}

QString tQentTable::QualifiedName() const
{
    return quoted(SqlTableName()) + QLatin1Char('.') + quoted(SqlTableName());
}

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

QStringList tQentTable::StoredColumns() const
{
    QStringList cols;
    for (const tFieldDef& d : FieldDefs)
        if (!d.Calculated)
            cols << d.Name;
    return cols;
}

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
    for (const QString& leftover : {passing, passing + QStringLiteral("-journal")})
        if (QFileInfo::exists(leftover) && !QFile::remove(leftover))
            throw EDatabaseError(QStringLiteral("Cannot remove ") + QDir::toNativeSeparators(leftover));
    c->AttachFile(schema, passing, true);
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
        q.exec(QStringLiteral("PRAGMA ") + quoted(schema) + QStringLiteral(".synchronous=FULL"));
        if (!q.exec(QStringLiteral("BEGIN")))
            failWith(q.lastError().databaseText());
        if (!q.exec(QStringLiteral("CREATE TABLE ") + QualifiedName() + QStringLiteral(" (") +
                    cols.join(QStringLiteral(", ")) + QLatin1Char(')')))
            failWith(q.lastError().databaseText());
        if (Indexes) {
            for (const tIndexDef& idx : std::as_const(IndexDefs)) {
                QStringList icols;
                for (const QString& f : idx.Fields.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                    icols << quoted(f.trimmed());
                if (!q.exec(QStringLiteral("CREATE INDEX ") + quoted(schema) + QLatin1Char('.') + quoted(idx.Name) +
                            QStringLiteral(" ON ") + quoted(SqlTableName()) + QStringLiteral(" (") +
                            icols.join(QStringLiteral(", ")) + QLatin1Char(')')))
                    failWith(q.lastError().databaseText());
            }
        }
        if (!q.exec(QStringLiteral("COMMIT")))
            failWith(q.lastError().databaseText());
    }
    c->DetachFile(schema);
    if (!QFile::rename(passing, final)) {
        QFile::remove(passing);
        throw EDatabaseError(QStringLiteral("Cannot create the table file ") + QDir::toNativeSeparators(final));
    }
}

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
    if (!wasAttached && !Active())
        c->DetachFile(schema);
}

void tQentTable::CheckStructure()
{
    tQentConnection* c = Connection();
    const QString schema = SqlTableName();
    const QString file = QDir::toNativeSeparators(FileName());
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
    if (Durable) {
        if (!q.exec(QStringLiteral("PRAGMA ") + quoted(schema) + QStringLiteral(".quick_check")))
            fail(q.lastError().databaseText());
        QStringList problems;
        while (q.next())
            problems << q.value(0).toString();
        if (problems != QStringList{QStringLiteral("ok")})
            fail(QStringLiteral("it is damaged (") + problems.join(QStringLiteral("; ")).left(200) + QLatin1Char(')'));
    }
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
    if (FFields.empty())
        SetFieldDefs(FieldDefs);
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
    tQentConnection* c = tQentConnection::Find(FDatabaseName);
    if (c && c->IsConnected()) {
        c->CommitBatch();
        c->DetachFile(SqlTableName());
    }
}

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
        FOrderDirty = false;
        PositionOnRowId(id);
        NotifyDataSetChanged();
    } else {
        FIndexName = Name;
    }
}

void tQentTable::Append()
{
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
    if (Durable)
        c->CommitBatch();
    else
        c->BeginBatch();
    const int n = StoredFieldCount();
    QSqlQuery q(c->Database());
    const bool inserting = FState == tDataSetState::Insert;
    if (inserting) {
        QStringList cols;
        QStringList marks;
        QVariantList values;
        for (int i = 0; i < n; ++i) {
            const tQentField* f = FFields.at(static_cast<size_t>(i)).get();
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
        q.prepare(sql);
        for (const QVariant& v : std::as_const(values))
            q.addBindValue(v);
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
        q.prepare(QStringLiteral("UPDATE ") + QualifiedName() + QStringLiteral(" SET ") +
                  sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE rowid = ?"));
        for (const QVariant& v : std::as_const(values))
            q.addBindValue(v);
        q.addBindValue(QVariant::fromValue<qlonglong>(FBufferRowId));
    }
    if (!q.exec())
        throw EDatabaseError(objectName() + QStringLiteral(": ") + QDir::toNativeSeparators(FileName()) +
                             QStringLiteral(": ") + q.lastError().databaseText());
    if (inserting) {
        FBufferRowId = q.lastInsertId().toLongLong();
        for (int i = 0; i < n; ++i)
            if (FFields.at(static_cast<size_t>(i))->DataType() == tFieldType::AutoInc && FBuffer.at(i).isNull())
                FBuffer[i] = QVariant::fromValue<qlonglong>(FBufferRowId);
    }
    Row r;
    r.RowId = FBufferRowId;
    r.Values = FBuffer.mid(0, n);
    if (inserting) {
        const bool atEnd =
            FIndexName.isEmpty() && !FOrderDirty && (FRows.isEmpty() || FRows.constLast().RowId < r.RowId);
        if (atEnd) {
            FRows.append(r);
            FCurrent = static_cast<int>(FRows.size()) - 1;
        } else {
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
        if (++FBatchRows >= BatchRows) {
            FBatchRows = 0;
            c->CommitBatch();
        }
    }
    FEof = false;
    FBof = false;
    FState = tDataSetState::Browse;
    RunCalcFields();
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
    QSqlQuery q(c->Database());
    q.prepare(QStringLiteral("DELETE FROM ") + QualifiedName() + QStringLiteral(" WHERE rowid = ?"));
    q.addBindValue(QVariant::fromValue<qlonglong>(FRows.at(FCurrent).RowId));
    if (!q.exec())
        throw EDatabaseError(objectName() + QStringLiteral(": ") + QDir::toNativeSeparators(FileName()) +
                             QStringLiteral(": ") + q.lastError().databaseText());
    if (!Durable && ++FBatchRows >= BatchRows) {
        FBatchRows = 0;
        c->CommitBatch();
    }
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
    if (FState == tDataSetState::Edit || FState == tDataSetState::Insert)
        Post();
}

// ------------------------------------------------------------ data source

void tQentDataSource::SetDataSet(tQentDataSet* DataSet)
{
    for (const auto& l : std::as_const(FLinks))
        disconnect(l);
    FLinks.clear();
    FDataSet = DataSet;
    if (DataSet) {
        FLinks << connect(DataSet, &tQentDataSet::DataSetChanged, this, &tQentDataSource::DataSetChanged);
        FLinks << connect(DataSet, &tQentDataSet::RecordChanged, this, &tQentDataSource::RecordChanged);
        FLinks << connect(DataSet, &tQentDataSet::StateChanged, this, &tQentDataSource::StateChanged);
        FLinks << connect(DataSet, &QObject::destroyed, this, [this] { FDataSet = nullptr; });
    }
    emit DataSetChanged();
}

// ------------------------------------------------------------- utilities

void DeleteAllRecords(tQentDataSet* DataSet)
{
    if (!DataSet || DataSet->IsEmpty())
        return;
    auto* table = qobject_cast<tQentTable*>(DataSet);
    if (!table)
        throw EDatabaseError(DataSet->objectName() + QStringLiteral(": Cannot modify a read-only dataset"));
    DataSet->DisableControls();
    try {
        DataSet->First();
        while (DataSet->Active() && !DataSet->Eof() && !DataSet->IsEmpty()) {
            table->Delete();
            QCoreApplication::processEvents();
        }
    } catch (...) {
        DataSet->EnableControls();
        throw;
    }
    DataSet->EnableControls();
}
