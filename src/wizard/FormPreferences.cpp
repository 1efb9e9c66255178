/*
 * A modal dialog with two connection checkboxes, preset from Settings, and an OK/Cancel button box
 * whose signals go to accept and reject. The overridden accept copies both check states into
 * Settings, saves them with SaveConnectionPreferences and only then closes the dialog as accepted.
 * Cancel goes to the plain QDialog::reject, so Settings keep their old values. The size is fixed
 * to the layout's size hint, at least 340 pixels wide, and the dialog is centred on its screen.
 */
#include "FormPreferences.h"

#include "Settings.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

// CustomizeWindowHint with only the title and close-button hints leaves the frame with just those,
// so there is no minimize or maximize button.
TFormPreferences::TFormPreferences(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("FormPreferences"));
    setWindowTitle(QStringLiteral("Preferences"));
    setModal(true);

    chkUsePassiveFTP = new QCheckBox(QStringLiteral("Use passive-mode FTP connections"), this);
    chkUsePassiveFTP->setObjectName(QStringLiteral("chkUsePassiveFTP"));
    chkUsePassiveFTP->setChecked(Settings.UsePassiveFTP);
    chkUseHTTP = new QCheckBox(QStringLiteral("Use the HTTP connection protocol (rather than FTP)"), this);
    chkUseHTTP->setObjectName(QStringLiteral("chkUseHTTP"));
    chkUseHTTP->setChecked(Settings.UseHTTP);

    RzDialogButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    RzDialogButtons->setObjectName(QStringLiteral("RzDialogButtons"));
    // As the default button, OK is triggered by Enter from anywhere in the dialog.
    RzDialogButtons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(RzDialogButtons, &QDialogButtonBox::accepted, this, &TFormPreferences::accept);
    connect(RzDialogButtons, &QDialogButtonBox::rejected, this, &TFormPreferences::reject);

    auto* group = new QGroupBox(QStringLiteral("Connection"), this);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(chkUsePassiveFTP);
    groupLayout->addWidget(chkUseHTTP);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addStretch(1);
    layout->addWidget(RzDialogButtons);

    // A fixed dialog border, centred on the screen.
    setFixedSize(qMax(sizeHint().width(), 340), sizeHint().height());
    // screen() can be null, and then the dialog keeps whatever position the window system gives
    // it.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TFormPreferences::accept()
{
    // Settings are updated before the save, so the save writes the values just chosen.
    Settings.UsePassiveFTP = chkUsePassiveFTP->isChecked();
    Settings.UseHTTP = chkUseHTTP->isChecked();
    SaveConnectionPreferences();
    QDialog::accept();
}
