/*
 * Implements the cursor shared by tables and queries. Subclasses fill FRows through InternalOpen
 * and InternalReload, and this code keeps FCurrent, the Bof and Eof flags and a value buffer for
 * the current row in step with those rows. Each navigation method first calls CheckBrowseMode and
 * EnsureOrder, then LoadCurrent, which copies the row into the buffer and reruns OnCalcFields.
 * Notifications to views go through SetState and the Notify methods, which DisableControls and
 * EnableControls can hold back and later collapse into one StateChanged and DataSetChanged pair.
 * Open registers the dataset with its connection, Close unregisters it, and tQentDataSource relays
 * a dataset's three signals to views.
 */
#include "QentTable.h"

#include "QentConnection.h"

#include <QCoreApplication>

// The common cursor of tables and queries: rows in index order, the current
// record, navigation, Locate and the notifications to views; and the data
// source that links a dataset to a view.

EDatabaseError::EDatabaseError(const QString& Message) : std::runtime_error(Message.toStdString()), FMessage(Message)
{
}

tQentDataSet::tQentDataSet(QObject* Owner) : QObject(Owner)
{
}

// Leaves the connection's dataset list, so that a later disconnect does not reach a deleted
// object.
tQentDataSet::~tQentDataSet()
{
    if (FRegisteredWith)
        FRegisteredWith->UnregisterDataSet(this);
}

// The name chooses the connection at Open and on every Connection call, so it cannot change while
// the dataset is open.
void tQentDataSet::SetDatabaseName(const QString& Name)
{
    if (Active())
        throw EDatabaseError(objectName() + QStringLiteral(": Cannot perform this operation on an open dataset"));
    FDatabaseName = Name;
}

// The connection is looked up by name on each call rather than cached. A missing or disconnected
// connection raises instead of returning nullptr.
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

// Requires only an open dataset. Navigation and Locate call this check rather than CheckActive.
void tQentDataSet::CheckBrowseMode()
{
    CheckActive();
}

// For definitions A, calculated B and C, the indexes become A 0, C 1 and B 2. This is what lets
// LoadCurrent copy a stored row's Values into the buffer by position.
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

// Setting the same state again emits nothing. While controls are disabled, the change is only
// recorded for EnableControls.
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

// Calls that would take the count below zero are ignored. On the last release, any held-back
// change of any kind is replayed as one StateChanged plus one DataSetChanged; a held-back
// RecordChanged is not sent as such.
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
    // Sizes the buffer to all fields, stored and calculated, filled with nulls.
    FBuffer = QVector<QVariant>(FieldCount());
    FBufferRowId = 0;
}

// Calculated fields are nulled before every calculation, so a handler that sets only some of them
// carries nothing over from the previous row. The state is written directly to CalcFields for the
// call and then restored, which emits no signal. CalcFields is the state in which SetValue accepts
// calculated fields outside edit and insert.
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
    // With no valid current row (FCurrent is -1 on an empty set) the buffer stays null. A row
    // shorter than the buffer leaves the remaining fields null, and extra values are dropped.
    if (FCurrent >= 0 && FCurrent < FRows.size()) {
        const Row& r = FRows.at(FCurrent);
        for (int i = 0; i < r.Values.size() && i < FBuffer.size(); ++i)
            FBuffer[i] = r.Values.at(i);
        FBufferRowId = r.RowId;
    }
    RunCalcFields();
}

// After a reload, finds the row with the same RowId. When that row is gone, the cursor keeps its
// position clamped to the last row: current index 5 with 4 rows left gives min(5, 3) = 3. Bof and
// Eof are both cleared unless the set is empty.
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

// This method is const so that readers such as RecordCount and RecNo can apply a pending reorder;
// it casts const away in order to reload. The cursor returns to the same row id and keeps its
// earlier Bof and Eof flags, unless the reload left no rows.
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
    // Opening an already open dataset does nothing and fires no BeforeOpen.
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
        // On success the cursor sits on the first row with Bof set. On an empty result Eof is set
        // as well and FCurrent is -1.
        FCurrent = FRows.isEmpty() ? -1 : 0;
        FBof = true;
        FEof = FRows.isEmpty();
        LoadCurrent();
    } catch (...) {
        // A failed open leaves the dataset inactive with no rows and rethrows the error; AfterOpen
        // is not called.
        FRows.clear();
        FState = tDataSetState::Inactive;
        if (FDisableCount > 0 && property("marlowenOpenDisabled").toBool()) {
            setProperty("marlowenOpenDisabled", false);
            EnableControls();
        }
        throw;
    }
    // The signals are held back while controls are disabled. DoAfterOpen then also sends
    // RecordChanged through the same gate.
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
    // If InternalClose throws, the dataset is still left inactive and empty before the error is
    // rethrown.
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

// Reloads even when no reorder is pending and keeps the current row by id, so an edited row stays
// current after its position changes.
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
    // On an empty set FCurrent becomes -1 and both flags are true.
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
    // At the last row only Eof is set. FCurrent and the buffer stay on the last row, and
    // RecordChanged is still sent.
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

// Steps one row at a time, so a cursor that starts at Eof or Bof does not move. The count leaves
// out the step that hits an end. From row 2 of 3, MoveBy(5) moves to row 3 and counts 1; the next
// Next only sets Eof, so the loop stops and returns 1.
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

// Can trigger a reload through EnsureOrder.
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
    // A record being inserted counts as content, so a set with no rows is not empty while in
    // Insert state.
    if (FState == tDataSetState::Insert)
        return false;
    return RecordCount() == 0;
}

// Returns a 1-based number. It is 0 while inactive, while inserting, or when there are no rows
// (FCurrent is -1).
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
    // Out-of-range numbers are ignored without error, with no move and no notification.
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

// Key fields are a semicolon-separated list looked up case-insensitively. A calculated field or a
// mismatch between field and value counts raises. Text and memo keys are normalized to String and
// other keys to the field's own type, once, so a bad key raises before any row is scanned.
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
    // Rows are scanned from the first in index order, and the first match becomes current. A null
    // key matches only a null value. Text and memo values are compared as strings, with
    // loPartialKey meaning a prefix match. Other types compare as date-time, bool or 64-bit
    // integer.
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
    // When nothing matches, the cursor, buffer and flags stay as they were and nothing is sent.
    return false;
}

// Reads another row with its calculated fields computed, by loading that row into the buffer and
// then restoring the buffer, row id and index. OnCalcFields runs for that row, but no notification
// is sent. An index outside 0 to RecordCount-1 gives an empty list.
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

// ------------------------------------------------------------ data source

void tQentDataSource::SetDataSet(tQentDataSet* DataSet)
{
    // Drops the links to the previous dataset before linking the new one, so a source never relays
    // two datasets at once. The destroyed link clears the pointer if the dataset is deleted first.
    // DataSetChanged is sent even when the new dataset is nullptr.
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
