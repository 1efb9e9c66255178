#pragma once
// Stored queries: SQL run through query components that are made on
// demand, named after the query and kept by an owner so that they can be
// found again by name, and parameterised INSERT statements built from lists
// of field names and values.
//
// Parameters are written ":NAME" in the SQL text on every engine; values
// are always bound, never pasted into the text.

#include "QentTable.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class tQentQuery : public tQentDataSet {
    Q_OBJECT
public:
    explicit tQentQuery(QObject* Owner = nullptr);
    ~tQentQuery() override;

    QString SQL() const { return FSQL; }
    // Setting the text closes the query and makes its parameter list: one
    // parameter per distinct ":NAME", in the order of first appearance.
    void SetSQL(const QString& Text);

    int ParamCount() const { return static_cast<int>(FParamNames.size()); }
    QStringList ParamNames() const { return FParamNames; }
    QVariant Param(int Index) const;
    void SetParam(int Index, const QVariant& Value);
    void SetParamByName(const QString& Name, const QVariant& Value);

    void Prepare();
    bool Prepared() const { return FPrepared; }

    // Runs a statement that returns no rows; raises on failure.
    void ExecSQL();
    int RowsAffected() const { return FRowsAffected; }

    // The SQL text with "?" in place of each ":NAME", and the parameter
    // index of each "?" in order.
    static QString PositionalSql(const QString& Text, QStringList* Names, QList<int>* Occurrences);

protected:
    void InternalOpen() override;
    void InternalReload() override;

private:
    void Run(bool Select);

    QString FSQL;
    QString FPositionalSql;
    QStringList FParamNames;
    QList<int> FOccurrences;
    QVariantList FParams;
    bool FPrepared = false;
    int FRowsAffected = 0;
};

// The owner of every named query component (the data module).
extern QObject* QueryOwner;
// The database name a new named query gets when the caller gives none.
extern QString QueryDatabaseName;
// When assigned, the only source of query texts: name in, text out.
extern std::function<void(const QString& QueryName, QString& SqlText)> OnGetQueryText;

// The query that reads texts from the QUERIES table; made on first use.
tQentQuery* QueryLookup();

// The named query, made or reset for Values (by position), prepared but not
// opened. An existing one is returned untouched when the first value is the
// empty string.
tQentQuery* OpenNamedQuery(const QString& QueryName, const QVariantList& Values,
                           const QString& DatabaseName = QString());
void CloseNamedQuery(const QString& QueryName);
// INSERT INTO Table (fields) VALUES (:FIELDS) with the values bound by
// position; the statement is made once per query name and reused. True
// when at least one row was inserted. Raises what the engine raises.
bool InsertRow(const QString& QueryName, const QString& TableName, const QStringList& FieldNames,
               const QVariantList& Values, const QString& DatabaseName = QString());
void GetQueryText(const QString& QueryName, QString& SqlText);
void LookupQueryText(const QString& QueryName, QString& SqlText);
