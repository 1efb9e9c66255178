#pragma once
// TFormPreferences (unit uFormPreferences): the two connection switches.
// OK copies them into the settings and writes both to TARNWELD.INI; Cancel
// changes nothing. They take effect at their next use.

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;

class TFormPreferences final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFormPreferences)

public:
    explicit TFormPreferences(QWidget* Parent = nullptr);

    QCheckBox* chkUsePassiveFTP = nullptr;
    QCheckBox* chkUseHTTP = nullptr;
    QDialogButtonBox* RzDialogButtons = nullptr;

    void accept() override;
};
