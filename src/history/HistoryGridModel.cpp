/*
 * Turns dataset records into the text a grid shows. FieldDisplayText formats one field's value,
 * and tDBGridModel asks the dataset for a row's values only when a view first wants that row, then
 * keeps the texts in a per-row cache. Signals from the data source drive the model: DataSetChanged
 * empties the cache and recounts rows, and RecordChanged refreshes only the current row unless the
 * record count has moved. Both then emit CurrentRowChanged so the view can follow the dataset's
 * position.
 */
#include "HistoryGridModel.h"

#include "QentTable.h"

#include <QDateTime>
#include <QLocale>

#include <exception>

QString FieldDisplayText(const tQentField* Field, const QVariant& Value)
{
    if (!Field || !Value.isValid() || Value.isNull())
        return {};
    switch (Field->DataType()) {
    case tFieldType::DateTime: {
        const QDateTime when = Value.toDateTime();
        if (!when.isValid())
            return {};
        const QLocale locale = QLocale::system();
        // The long time format without the time zone that Qt adds to it.
        QString timeFormat = locale.timeFormat(QLocale::LongFormat);
        // 't' is the time zone placeholder in a Qt format; what is left is trimmed below, so
        // "h:mm:ss AP t" becomes "h:mm:ss AP".
        timeFormat.remove(QLatin1Char('t'));
        return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
               locale.toString(when.time(), timeFormat.trimmed());
    }
    case tFieldType::Memo:
        return QStringLiteral("(MEMO)");
    case tFieldType::Boolean:
        return Value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default:
        return Value.toString();
    }
}

QString FieldDisplayText(const tQentField* Field)
{
    if (!Field)
        return {};
    // Reading the value can throw; the field then shows empty text rather than ending the paint.
    try {
        return FieldDisplayText(Field, Field->Value());
    } catch (const std::exception&) {
        return {};
    }
}

tDBGridModel::tDBGridModel(tQentDataSource* DataSource, const QList<Column>& Columns, QObject* Owner)
    : QAbstractTableModel(Owner), FDataSource(DataSource), FColumns(Columns)
{
    if (DataSource) {
        connect(DataSource, &tQentDataSource::DataSetChanged, this, &tDBGridModel::DataSetChanged);
        connect(DataSource, &tQentDataSource::RecordChanged, this, &tDBGridModel::RecordChanged);
    }
    tQentDataSet* ds = DataSet();
    // An inactive or missing dataset gives an empty model until the next DataSetChanged.
    FRowCount = ds && ds->Active() ? ds->RecordCount() : 0;
}

tQentDataSet* tDBGridModel::DataSet() const
{
    return FDataSource ? FDataSource->DataSet() : nullptr;
}

int tDBGridModel::CurrentRow() const
{
    tQentDataSet* ds = DataSet();
    // A record being inserted has no model row yet, so it reports none.
    if (!ds || !ds->Active() || ds->State() == tDataSetState::Insert || ds->IsEmpty())
        return -1;
    // RecNo counts from 1: RecNo 1 is row 0, and a number past the counted rows gives -1.
    const int row = ds->RecNo() - 1;
    return row >= 0 && row < FRowCount ? row : -1;
}

int tDBGridModel::rowCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : FRowCount;
}

int tDBGridModel::columnCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

QVariant tDBGridModel::data(const QModelIndex& Index, int Role) const
{
    if (!checkIndex(Index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    switch (Role) {
    case Qt::DisplayRole:
        return RowTexts(Index.row()).value(Index.column());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(FColumns.at(Index.column()).Alignment | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant tDBGridModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    // Vertical headers and columns outside the list get the base class's header text.
    if (Orientation != Qt::Horizontal || Section < 0 || Section >= FColumns.size())
        return QAbstractTableModel::headerData(Section, Orientation, Role);
    if (Role != Qt::DisplayRole)
        return {};
    tQentDataSet* ds = DataSet();
    const tQentField* field = ds ? ds->FindField(FColumns.at(Section).FieldName) : nullptr;
    // A field the dataset does not have is titled with its configured name.
    return field ? field->DisplayLabel() : FColumns.at(Section).FieldName;
}

Qt::ItemFlags tDBGridModel::flags(const QModelIndex& Index) const
{
    if (!Index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void tDBGridModel::DataSetChanged()
{
    beginResetModel();
    FCache.clear();
    tQentDataSet* ds = DataSet();
    FRowCount = ds && ds->Active() ? ds->RecordCount() : 0;
    endResetModel();
    emit CurrentRowChanged(CurrentRow());
}

void tDBGridModel::RecordChanged()
{
    tQentDataSet* ds = DataSet();
    const int live = ds && ds->Active() ? ds->RecordCount() : 0;
    // The count has changed, so row indexes may no longer match the cache; a full reset rebuilds
    // both.
    if (live != FRowCount) {
        DataSetChanged();
        return;
    }
    const int row = CurrentRow();
    if (row >= 0) {
        FCache.remove(row);
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    }
    emit CurrentRowChanged(row);
}

const QStringList& tDBGridModel::RowTexts(int Row) const
{
    // Rows are cached from a const method, which is why FCache is mutable.
    auto cached = FCache.constFind(Row);
    if (cached != FCache.constEnd())
        return *cached;
    QStringList texts;
    tQentDataSet* ds = DataSet();
    try {
        const QVariantList values = ds && ds->Active() ? ds->RecordValues(Row) : QVariantList();
        for (const Column& column : std::as_const(FColumns)) {
            const tQentField* field = ds ? ds->FindField(column.FieldName) : nullptr;
            // Values are picked by the field's own index, not by column position; a missing field
            // gives empty text.
            texts << (field ? FieldDisplayText(field, values.value(field->Index())) : QString());
        }
    } catch (const std::exception&) {
        // A row whose values fail stays cached as empty texts, so data() returns no text for it
        // until a reset or a refresh of that row.
        texts.clear();
    }
    // The returned reference points into the hash and is copied at once by data(), because a later
    // insert can move it.
    return *FCache.insert(Row, texts);
}
