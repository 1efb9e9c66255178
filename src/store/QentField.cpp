/*
 * Reads and writes one column of a dataset's current record through the dataset's buffer, at the
 * index the field received in SetFieldDefs. Normalize is the conversion point for these paths.
 * Setters pass each value through it for the field's own type, the As getters (except AsString on
 * memo and boolean fields and AsBytes) pass the stored value through it for the requested type,
 * and Locate and queries use it on keys and fetched values. Writes are allowed only in edit or
 * insert state, or also in CalcFields for calculated fields. Each write made outside CalcFields
 * sends RecordChanged.
 */
#include "QentTable.h"

#include <QDir>
#include <QFile>

#include <limits>

// The field objects of a dataset: typed reads and writes of the current
// record's values, with the conversions between the field types.

namespace {

// Tries the fixed formats in order, read as local time. It then tries general ISO 8601 with
// milliseconds, which may carry an offset and is converted to local time. Text that matches
// nothing sets Ok to false.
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

// Bool is not counted here, so callers test for it on their own. Strings that hold digits are not
// numeric here either.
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

tQentField::tQentField(tQentDataSet* DataSet, const tFieldDef& Def, int Index)
    : FDataSet(DataSet), FDef(Def), FIndex(Index)
{
}

QVariant tQentField::Normalize(tFieldType Type, const QVariant& Value, const QString& FieldName)
{
    // Null or invalid input gives a null QVariant for every type. Blank text does the same for
    // integer, boolean and date types, and text that will not convert raises an error that quotes
    // it.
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
    // Memo values are always held as UTF-8 bytes.
    case tFieldType::Memo:
        if (Value.typeId() == QMetaType::QByteArray)
            return Value.toByteArray();
        return Value.toString().toUtf8();
    case tFieldType::AutoInc:
    case tFieldType::Integer:
    // Integers are held as qlonglong, and bools map to 1 or 0. Only SmallInt is range-checked, to
    // -32768 through 32767: 40000 raises an error naming the field.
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
        // Matching is done after trimming and lowering the case, so " Yes " reads as true. Any
        // nonzero number is true.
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
        // A date-only value becomes local midnight of that day.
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
    // Any type the switch does not return for comes back unchanged.
    return Value;
}

QVariant tQentField::Value() const
{
    FDataSet->CheckActive();
    // A buffer shorter than this field's index yields null rather than an out-of-range read; a
    // closed dataset raises.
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
    // Null gives an empty string, not an error. Memo bytes are decoded as UTF-8, and dates are
    // formatted to the second, which drops milliseconds.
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
    // Null reads as 0; text that is not an integer raises.
    return v.isNull() ? 0 : v.toLongLong();
}

int tQentField::AsInteger() const
{
    const qint64 n = AsLargeInt();
    // Values outside the 32-bit int range raise instead of wrapping.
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
    // Byte values come back raw; anything else comes back as its AsString text in UTF-8.
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return AsString().toUtf8();
}

void tQentField::SetValue(const QVariant& Value)
{
    FDataSet->CheckActive();
    const tDataSetState s = FDataSet->State();
    // The state checks run before conversion, so a write in browse mode raises even for a valid
    // value. A stored AutoInc field can never be written.
    if (FDef.Calculated) {
        if (s != tDataSetState::CalcFields && s != tDataSetState::Edit && s != tDataSetState::Insert)
            throw EDatabaseError(FDataSet->objectName() + QStringLiteral(": Dataset not in edit or insert mode"));
    } else if (s != tDataSetState::Edit && s != tDataSetState::Insert) {
        throw EDatabaseError(FDataSet->objectName() + QStringLiteral(": Dataset not in edit or insert mode"));
    }
    if (FDef.DataType == tFieldType::AutoInc && !FDef.Calculated)
        throw EDatabaseError(QStringLiteral("Field '") + FDef.Name + QStringLiteral("' cannot be modified"));
    const QVariant v = Normalize(FDef.DataType, Value, FDef.Name);
    // The buffer is grown when it is shorter than this field's index.
    if (FDataSet->FBuffer.size() <= FIndex)
        FDataSet->FBuffer.resize(FIndex + 1);
    FDataSet->FBuffer[FIndex] = v;
    // Writes made during OnCalcFields send no RecordChanged, so LoadCurrent does not cause one
    // notification per calculated field.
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
    // Clearing goes through the same state and AutoInc checks as any other write.
    SetValue(QVariant());
}

void tQentField::LoadFromFile(const QString& FileName)
{
    // The whole file is read into memory and stored as bytes. Failures to open or read raise with
    // the path in native form.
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
