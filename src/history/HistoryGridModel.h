#pragma once
// tDBGridModel: the rows of a dataset as a read-only table model for a grid,
// one column per named field, titled with the field's display label. The
// model follows its data source: a change of rows or structure resets it,
// a change of the current record refreshes that row and reports the new
// current row so the grid can select it.

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>

class tQentDataSet;
class tQentDataSource;
class tQentField;

// The text a field shows for Value: dates and times in the workstation's
// short date and long time formats, everything else as its string form.
QString FieldDisplayText(const tQentField* Field, const QVariant& Value);
// The same for the field's value in the current record.
QString FieldDisplayText(const tQentField* Field);

class tDBGridModel final : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(tDBGridModel)
public:
    struct Column {
        QString FieldName;
        int Width = 64;
        Qt::Alignment Alignment = Qt::AlignLeft;
    };

    tDBGridModel(tQentDataSource* DataSource, const QList<Column>& Columns, QObject* Owner = nullptr);

    const QList<Column>& Columns() const { return FColumns; }
    tQentDataSet* DataSet() const;
    // The model row of the dataset's current record, -1 when there is none.
    int CurrentRow() const;

    int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& Index) const override;

signals:
    // The dataset's current record is now at Row (-1: none).
    void CurrentRowChanged(int Row);

private:
    void DataSetChanged();
    void RecordChanged();
    const QStringList& RowTexts(int Row) const;

    QPointer<tQentDataSource> FDataSource;
    QList<Column> FColumns;
    int FRowCount = 0;
    mutable QHash<int, QStringList> FCache;
};
