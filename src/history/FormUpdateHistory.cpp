/*
 * Shows the update (or download) history in a modal dialog. The top pane is a grid over the data
 * module's history table and the bottom pane shows the release notes of the current row.
 * tSizePanelSplitter divides the two panes, and its custom handle hides or shows the notes on a
 * plain click. The grid selection and the table cursor follow each other through SelectGridRow and
 * GridCurrentRowChanged, with FSyncingGrid stopping the echo. Sizes come from screen metrics when
 * the form is built and are adjusted on the first show and on each resize. Shift+Delete removes
 * the current entry, and Shift+A removes every entry in development mode.
 */
#include "FormUpdateHistory.h"

#include "ActivityLog.h"
#include "DialogService.h"
#include "Dm.h"
#include "HistoryGridModel.h"
#include "ProcessStart.h"
#include "QentTable.h"
#include "RtfReader.h"
#include "Settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

// The one dialog ShowUpdateHistory reuses across calls; QPointer drops to null when the dialog is
// destroyed, which makes the next call build a new one.
QPointer<TFormUpdateHistory> FormUpdateHistory;
// When empty, FormCreate measures the real screen with SystemScreenMetrics; assigning it lets
// other metrics drive the sizing.
std::function<TFormUpdateHistory::tScreenMetrics()> TFormUpdateHistory::ScreenMetrics;

namespace {

// Design sizes in pixels at 96 dots per inch; HeaderHeight and ButtonBarHeight are also the fixed
// heights FormResize and FormCreate subtract.
constexpr int DesignMinWidth = 680;
constexpr int DesignMinHeight = 400;
constexpr int HeaderHeight = 19;
constexpr int ButtonBarHeight = 36;
constexpr int SizeBarWidth = 7;

int RoundHalfEven(double Value)
{
    // nearbyint uses the current rounding mode, which by default rounds to nearest with ties to
    // even.
    return static_cast<int>(std::nearbyint(Value));
}

int Truncated(double Value)
{
    // The cast cuts toward zero, so 356.4 becomes 356.
    return static_cast<int>(Value);
}

// The size bar of the release-notes panel: drags live, and a click that
// does not drag hides or shows the panel.
class tSizeBarHandle final : public QSplitterHandle {
public:
    tSizeBarHandle(Qt::Orientation Orientation, tSizePanelSplitter* Parent)
        : QSplitterHandle(Orientation, Parent), FSplitter(Parent)
    {
        setToolTip(QStringLiteral("Click bar to hide/show release notes."));
    }

protected:
    void mousePressEvent(QMouseEvent* Event) override
    {
        FPressPos = Event->position().toPoint();
        FDragged = false;
        QSplitterHandle::mousePressEvent(Event);
    }

    void mouseMoveEvent(QMouseEvent* Event) override
    {
        // Movement of more than 2 pixels (Manhattan distance) from the press turns the gesture
        // into a drag; smaller jitter still counts as a click.
        if ((Event->position().toPoint() - FPressPos).manhattanLength() > 2)
            FDragged = true;
        QSplitterHandle::mouseMoveEvent(Event);
    }

    void mouseReleaseEvent(QMouseEvent* Event) override
    {
        // The base class finishes any drag first; the toggle then runs only for a left click that
        // never moved past the threshold.
        QSplitterHandle::mouseReleaseEvent(Event);
        if (Event->button() == Qt::LeftButton && !FDragged)
            FSplitter->TogglePanel();
    }

    void paintEvent(QPaintEvent* Event) override
    {
        Q_UNUSED(Event)
        QPainter painter(this);
        const QRect r = rect();
        painter.fillRect(r, palette().color(QPalette::Button));
        painter.setPen(palette().color(QPalette::Light));
        painter.drawLine(r.topLeft(), r.topRight());
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(r.bottomLeft(), r.bottomRight());

        // The hot spot in the middle: a small raised plate with an arrow
        // pointing where a click moves the panel.
        const int spotWidth = std::min(80, r.width());
        const QRect spot((r.width() - spotWidth) / 2, 1, spotWidth, r.height() - 2);
        painter.fillRect(spot, palette().color(QPalette::Midlight));
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawRect(spot.adjusted(0, 0, -1, -1));
        const int cx = spot.center().x();
        const int cy = spot.center().y();
        QPolygon arrow;
        // When the notes are hidden the arrow points up, toward where a click brings the bar back;
        // otherwise it points down, toward collapsing.
        if (FSplitter->PanelHidden())
            arrow << QPoint(cx - 3, cy + 1) << QPoint(cx + 3, cy + 1) << QPoint(cx, cy - 2);
        else
            arrow << QPoint(cx - 3, cy - 1) << QPoint(cx + 3, cy - 1) << QPoint(cx, cy + 2);
        painter.setBrush(palette().color(QPalette::ButtonText));
        painter.setPen(Qt::NoPen);
        painter.drawPolygon(arrow);
    }

private:
    tSizePanelSplitter* FSplitter;
    QPoint FPressPos;
    bool FDragged = false;
};

} // namespace

// ---------------------------------------------------------------------------
// tSizePanelSplitter

tSizePanelSplitter::tSizePanelSplitter(QWidget* Parent) : QSplitter(Qt::Vertical, Parent)
{
    setHandleWidth(SizeBarWidth);
    setOpaqueResize(true);
}

QSplitterHandle* tSizePanelSplitter::createHandle()
{
    return new tSizeBarHandle(orientation(), this);
}

bool tSizePanelSplitter::PanelHidden() const
{
    // The notes pane is the second widget; it counts as hidden only when it is present and its
    // size is zero.
    return count() > 1 && sizes().value(1) == 0;
}

void tSizePanelSplitter::TogglePanel()
{
    if (count() < 2)
        return;
    const QList<int> current = sizes();
    const int total = current.value(0) + current.value(1);
    if (current.value(1) > 0) {
        FRestoreHeight = current.value(1);
        setSizes({total, 0});
    } else {
        // Example: sizes {300, 200} are collapsed to {500, 0} with 200 remembered, and the next
        // toggle gives {300, 200} back. With nothing remembered the pane reopens at half: {250,
        // 250}. The clamp keeps a stale height within the current total.
        const int height = std::clamp(FRestoreHeight > 0 ? FRestoreHeight : total / 2, 0, total);
        setSizes({total - height, height});
    }
    // The handle is repainted so that its arrow flips to the new state.
    if (handle(1))
        handle(1)->update();
}

// ---------------------------------------------------------------------------
// TFormUpdateHistory

TFormUpdateHistory::tScreenMetrics TFormUpdateHistory::SystemScreenMetrics()
{
    tScreenMetrics metrics;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        // With no screen there is nothing to measure, so a 1024 by 768 area is assumed and
        // PixelsPerInch keeps its default.
        metrics.FullScreenClient = QRect(0, 0, 1024, 768);
        return metrics;
    }
    metrics.PixelsPerInch = screen->logicalDotsPerInch();
    const QRect available = screen->availableGeometry();
    const int caption = QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
    // One title bar's height is taken from the available area, which leaves the client height of a
    // window that fills the screen.
    metrics.FullScreenClient =
        QRect(available.x(), available.y(), available.width(), std::max(0, available.height() - caption));
    return metrics;
}

TFormUpdateHistory::TFormUpdateHistory(QWidget* Owner) : QDialog(Owner)
{
    setObjectName(QStringLiteral("FormUpdateHistory"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);

    HeaderPanel = new QLabel(
        QStringLiteral(" Select the desired update record to view its associated release notes:"), this);
    HeaderPanel->setObjectName(QStringLiteral("HeaderPanel"));
    HeaderPanel->setFixedHeight(HeaderHeight);
    HeaderPanel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont bold = HeaderPanel->font();
    bold.setBold(true);
    HeaderPanel->setFont(bold);

    RzSizePanelReleaseNotes = new tSizePanelSplitter(this);
    RzSizePanelReleaseNotes->setObjectName(QStringLiteral("RzSizePanelReleaseNotes"));

    DBGridUpdateHistory = new QTableView(RzSizePanelReleaseNotes);
    DBGridUpdateHistory->setObjectName(QStringLiteral("DBGridUpdateHistory"));
    RzDBRichEditReleaseNotes = new QTextEdit(RzSizePanelReleaseNotes);
    RzDBRichEditReleaseNotes->setObjectName(QStringLiteral("RzDBRichEditReleaseNotes"));
    RzSizePanelReleaseNotes->addWidget(DBGridUpdateHistory);
    RzSizePanelReleaseNotes->addWidget(RzDBRichEditReleaseNotes);
    // On a window resize the grid takes the change and the notes pane keeps its height; only the
    // notes pane may be dragged down to nothing.
    RzSizePanelReleaseNotes->setStretchFactor(0, 1);
    RzSizePanelReleaseNotes->setStretchFactor(1, 0);
    RzSizePanelReleaseNotes->setCollapsible(0, false);
    RzSizePanelReleaseNotes->setCollapsible(1, true);

    // The notes are shown, not edited: the data source never puts the table
    // into edit mode.
    RzDBRichEditReleaseNotes->setReadOnly(true);
    RzDBRichEditReleaseNotes->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    RzDBRichEditReleaseNotes->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    RzDBRichEditReleaseNotes->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With a minimum of one pixel the splitter can make either pane as small as it likes.
    RzDBRichEditReleaseNotes->setMinimumHeight(1);
    DBGridUpdateHistory->setMinimumHeight(1);

    RzDialogButtonsReleaseNotes = new QFrame(this);
    RzDialogButtonsReleaseNotes->setObjectName(QStringLiteral("RzDialogButtonsReleaseNotes"));
    RzDialogButtonsReleaseNotes->setFixedHeight(ButtonBarHeight);
    auto* buttonBar = new QVBoxLayout(RzDialogButtonsReleaseNotes);
    buttonBar->setContentsMargins(0, 0, 0, 0);
    buttonBar->setSpacing(0);
    auto* divider = new QFrame(RzDialogButtonsReleaseNotes);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    buttonBar->addWidget(divider);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(8, 4, 8, 4);
    buttonRow->addStretch(1);
    ButtonClose = new QPushButton(QStringLiteral("&Close"), RzDialogButtonsReleaseNotes);
    ButtonClose->setObjectName(QStringLiteral("ButtonClose"));
    // As the default button without auto-default, Close answers Enter wherever the focus is, and
    // focusing another button does not take that role away.
    ButtonClose->setDefault(true);
    ButtonClose->setAutoDefault(false);
    buttonRow->addWidget(ButtonClose);
    buttonBar->addLayout(buttonRow);
    connect(ButtonClose, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(HeaderPanel);
    layout->addWidget(RzSizePanelReleaseNotes, 1);
    layout->addWidget(RzDialogButtonsReleaseNotes);

    // FormCreate needs the widgets above, because it relabels the header and sets up the grid on
    // them.
    FormCreate();

    // The form sees every key before its controls do.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
    // Only the widgets that exist at this point get the filter; a control added later would not
    // pass its keys to FormKeyDown.
    installEventFilter(this);
}

bool TFormUpdateHistory::DosHost() const
{
    // The comparison is case-sensitive: only "keltados" selects the DOS wording.
    return ParamValue(QStringLiteral("App")) == QLatin1String("keltados");
}

QString TFormUpdateHistory::EntryWord() const
{
    return DosHost() ? QStringLiteral("download") : QStringLiteral("update");
}

void TFormUpdateHistory::FormCreate()
{
    // Wording for the edition. The field labels belong to the data module
    // and stay for the rest of the process.
    if (DosHost()) {
        setWindowTitle(Settings.ProductName + QStringLiteral(" Download History"));
        HeaderPanel->setText(
            QStringLiteral(" Select the desired download record to view its associated release notes:"));
        if (dm) {
            // These labels are set on the data module's fields, so they also hold wherever else
            // those fields are shown.
            dm->TableUpdateHistoryUPDATE_RESULT->SetDisplayLabel(QStringLiteral("Download Result"));
            dm->TableUpdateHistoryINSTALL_DATE->SetDisplayLabel(QStringLiteral("Download Date/Time"));
            dm->TableUpdateHistoryFILE_DATE->SetDisplayLabel(QStringLiteral("Release"));
            dm->TableUpdateHistoryFILE_SEQ->SetDisplayLabel(QStringLiteral("Patch"));
        }
    } else {
        setWindowTitle(Settings.ProductName + QStringLiteral(" Update History"));
    }

    // The grid over the history.
    const QList<tDBGridModel::Column> columns = {
        {QStringLiteral("INSTALL_DATE"), 135, Qt::AlignLeft},
        {QStringLiteral("FILE_DESC"), 240, Qt::AlignLeft},
        {QStringLiteral("UPDATE_RESULT"), 130, Qt::AlignLeft},
        {QStringLiteral("UPDATE_STATUS"), 296, Qt::AlignLeft},
        {QStringLiteral("FILE_DATE"), 68, Qt::AlignLeft},
        {QStringLiteral("FILE_SEQ"), 48, Qt::AlignHCenter},
    };
    // Without a data module the model is given no data source, and the grid stays empty.
    GridModel = new tDBGridModel(dm ? dm->DataSourceUpdateHistory : nullptr, columns, this);
    DBGridUpdateHistory->setModel(GridModel);
    DBGridUpdateHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGridUpdateHistory->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGridUpdateHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGridUpdateHistory->setTabKeyNavigation(true);
    DBGridUpdateHistory->setShowGrid(true);
    DBGridUpdateHistory->setWordWrap(false);
    DBGridUpdateHistory->verticalHeader()->hide();
    // Each row is the font height plus 4 pixels, so rows follow the workstation font.
    DBGridUpdateHistory->verticalHeader()->setDefaultSectionSize(DBGridUpdateHistory->fontMetrics().height() + 4);
    DBGridUpdateHistory->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    DBGridUpdateHistory->horizontalHeader()->setHighlightSections(false);
    DBGridUpdateHistory->horizontalHeader()->setStretchLastSection(false);
    for (int i = 0; i < columns.size(); ++i)
        DBGridUpdateHistory->setColumnWidth(i, columns.at(i).Width);
    // The selected row stays marked while another control has the focus.
    QPalette gridPalette = DBGridUpdateHistory->palette();
    // The inactive colours are copied from the active ones, so focus on the notes does not grey
    // out the selection.
    gridPalette.setColor(QPalette::Inactive, QPalette::Highlight,
                         gridPalette.color(QPalette::Active, QPalette::Highlight));
    gridPalette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                         gridPalette.color(QPalette::Active, QPalette::HighlightedText));
    DBGridUpdateHistory->setPalette(gridPalette);

    // The model's row follows the table cursor into the grid selection; the lambda sends a row the
    // user picks back to the table cursor.
    connect(GridModel, &tDBGridModel::CurrentRowChanged, this, &TFormUpdateHistory::SelectGridRow);
    connect(DBGridUpdateHistory->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& Current) {
                if (Current.isValid())
                    GridCurrentRowChanged(Current.row());
            });
    if (dm) {
        // Both a record move and a change to the whole data set reload the notes; ShowReleaseNotes
        // skips the reload when the bytes are unchanged.
        connect(dm->DataSourceUpdateHistory, &tQentDataSource::RecordChanged, this,
                &TFormUpdateHistory::ShowReleaseNotes);
        connect(dm->DataSourceUpdateHistory, &tQentDataSource::DataSetChanged, this,
                &TFormUpdateHistory::ShowReleaseNotes);
    }

    // High-density screens get a larger minimum, never beyond 80 % of the
    // full-screen client area.
    const tScreenMetrics metrics = ScreenMetrics ? ScreenMetrics() : SystemScreenMetrics();
    const QRect full = metrics.FullScreenClient;
    int minWidth = DesignMinWidth;
    int minHeight = DesignMinHeight;
    // Example: at 144 dots per inch the minimum becomes 1020 by 600. On a 1280 by 700 client area
    // the 80% caps give 1024 and 560, so the minimum is 1020 by 560.
    if (metrics.PixelsPerInch > 96) {
        minHeight = RoundHalfEven(minHeight * (metrics.PixelsPerInch / 96.0));
        minWidth = RoundHalfEven(minWidth * (metrics.PixelsPerInch / 96.0));
    }
    minHeight = std::min(minHeight, Truncated(0.8 * full.height()));
    minWidth = std::min(minWidth, Truncated(0.8 * full.width()));
    // The clamp at zero keeps an empty or negative area from giving a negative minimum.
    setMinimumSize(std::max(minWidth, 0), std::max(minHeight, 0));

    // Nine tenths of the full-screen client area, centred in it.
    resize(Truncated(0.9 * full.width()), Truncated(0.9 * full.height()));
    // With the 1280 by 700 area at origin (0, 0) the window is 1152 by 630 and moves to (64, 35).
    move(full.x() + Truncated((full.width() - width()) / 2.0), full.y() + Truncated((full.height() - height()) / 2.0));

    // For a height of 630 this is 0.6 * 594 = 356. It is applied on the first show, because before
    // layout the splitter sizes add up to zero and SetNotesPaneHeight would clamp to 0.
    FInitialNotesHeight = Truncated(0.6 * (height() - ButtonBarHeight));
}

int TFormUpdateHistory::NotesPaneHeight() const
{
    return RzSizePanelReleaseNotes->sizes().value(1);
}

void TFormUpdateHistory::SetNotesPaneHeight(int Height)
{
    const QList<int> current = RzSizePanelReleaseNotes->sizes();
    const int total = current.value(0) + current.value(1);
    // The notes get Height clamped to the splitter's current total and the grid gets the rest. For
    // a total of 500 and Height 700 the sizes are {0, 500}.
    const int notes = std::clamp(Height, 0, std::max(total, 0));
    RzSizePanelReleaseNotes->setSizes({total - notes, notes});
}

void TFormUpdateHistory::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // The dialog is reused across exec calls, so the starting split is applied only once and a
    // split the user chose survives reopening.
    if (!FShownOnce) {
        FShownOnce = true;
        SetNotesPaneHeight(FInitialNotesHeight);
        // Runs right after the initial split, so the first show already respects the 60% cap: 356
        // is cut to 345 for a 630-pixel window.
        FormResize();
    }
    // On every show the table is reopened at its last row, and the columns are widened for the
    // current font.
    FormShow();
    FitColumns();
    DBGridUpdateHistory->setFocus();
}

void TFormUpdateHistory::resizeEvent(QResizeEvent* Event)
{
    QDialog::resizeEvent(Event);
    // Before the first show the splitter holds no real sizes, so resizes from FormCreate are
    // ignored.
    if (FShownOnce)
        FormResize();
}

void TFormUpdateHistory::FormShow()
{
    if (!dm)
        return;
    tQentTable* table = dm->TableUpdateHistory;
    try {
        if (!table->Active())
            table->Open();
        // Moving to the last row in ID order puts the cursor on the final record before the grid
        // is synced to it.
        table->SetIndexName(QStringLiteral("ID"));
        table->Last();
    } catch (const std::exception& error) {
        // Database errors carry their own message text; any other exception falls back to what().
        const auto* db = dynamic_cast<const EDatabaseError*>(&error);
        DialogService::ShowMessage(this, db ? db->Message() : QString::fromLocal8Bit(error.what()));
    }
    // These run even after a failure, so the notes and the selection match whatever state the
    // table is left in.
    ShowReleaseNotes();
    SelectGridRow(GridModel->CurrentRow());
}

void TFormUpdateHistory::FitColumns()
{
    // The design widths assume the design font; with the workstation's font
    // a column widens until its title and the rows in view show whole (the
    // date above all). A column never narrows here, and no column grows past
    // the width of the grid's view from its contents alone.
    const QHeaderView* header = DBGridUpdateHistory->horizontalHeader();
    const QAbstractItemView* view = DBGridUpdateHistory;
    const int viewWidth = std::max(DBGridUpdateHistory->viewport()->width(), 0);
    const QList<tDBGridModel::Column>& columns = GridModel->Columns();
    for (int i = 0; i < columns.size(); ++i) {
        // Example: a design width of 135, a title hint of 150 and a contents hint of 170 in a
        // 160-pixel view give 160, which replaces 135.
        const int contents = std::min(view->sizeHintForColumn(i), viewWidth);
        const int wanted = std::max({columns.at(i).Width, header->sectionSizeHint(i), contents});
        if (wanted > DBGridUpdateHistory->columnWidth(i))
            DBGridUpdateHistory->setColumnWidth(i, wanted);
    }
}

void TFormUpdateHistory::FormResize()
{
    // The notes panel gives way when the window gets smaller, but never
    // grows back by itself.
    const int available = Truncated(0.6 * (height() - HeaderPanel->height() - RzDialogButtonsReleaseNotes->height()));
    if (NotesPaneHeight() > available)
        SetNotesPaneHeight(available);
}

bool TFormUpdateHistory::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Event->type() == QEvent::KeyPress) {
        // A key travels from the focused control up through its parents;
        // take it once, where it starts.
        QWidget* first = focusWidget() ? focusWidget() : this;
        // A key goes to the focus widget first and then climbs through its parents, and each of
        // them has this filter. Matching only the focus widget (or the dialog when nothing has
        // focus) runs FormKeyDown once per key press.
        if (Watched == first) {
            const auto* key = static_cast<QKeyEvent*>(Event);
            FormKeyDown(key->key(), key->modifiers());
        }
    }
    // The key is not consumed, so the focused control still handles it as usual.
    return QDialog::eventFilter(Watched, Event);
}

void TFormUpdateHistory::FormKeyDown(int Key, Qt::KeyboardModifiers Shift)
{
    // Shift must be held; other modifiers held with it do not stop the action, so
    // Ctrl+Shift+Delete deletes as well.
    if (!(Shift & Qt::ShiftModifier) || !dm)
        return;
    const QString word = EntryWord();
    const QString warning = QStringLiteral("Warning: Deleting ") + word +
                            QStringLiteral(" entries should be performed only ") +
                            QStringLiteral("under the direction of ") + Settings.ProductName +
                            QStringLiteral(" support ") + QStringLiteral("personnel. ");
    try {
        if (Key == Qt::Key_Delete) {
            if (ConfirmYesNo(warning + QStringLiteral("Ready to delete the selected ") + word +
                             QStringLiteral(" entry?")))
                DeleteSelectedEntry();
            // Shift+Delete ends here whatever the answer, so it never falls through to the check
            // for A.
            return;
        }
        // Deleting every entry is offered only in development mode; elsewhere Shift+A does
        // nothing.
        if (Key == Qt::Key_A && DevelopmentMode) {
            if (ConfirmYesNo(warning + QStringLiteral("Ready to delete all ") + word + QStringLiteral(" entries?")))
                DeleteAllEntries();
        }
    } catch (const EDatabaseError& error) {
        DialogService::ShowMessage(this, error.Message());
    } catch (const std::exception& error) {
        DialogService::ShowMessage(this, QString::fromLocal8Bit(error.what()));
    }
}

void TFormUpdateHistory::LogDeletionLines()
{
    const bool dos = DosHost();
    // The fields are read from the current record, so this must run before Delete moves the cursor
    // off it.
    LogActivity(dos ? QStringLiteral("Deleting Download History Entry:")
                    : QStringLiteral("Deleting Update History Entry:"));
    LogActivity(QStringLiteral("  Description: ") + FieldDisplayText(dm->TableUpdateHistoryFILE_DESC));
    LogActivity((dos ? QStringLiteral("  Downloaded: ") : QStringLiteral("  Installed: ")) +
                FieldDisplayText(dm->TableUpdateHistoryINSTALL_DATE) + QStringLiteral(" ; Result: ") +
                FieldDisplayText(dm->TableUpdateHistoryUPDATE_RESULT));
    // The DOS edition leaves out the file date and sequence line.
    if (!dos)
        LogActivity(QStringLiteral("  File Date: ") + FieldDisplayText(dm->TableUpdateHistoryFILE_DATE) +
                    QStringLiteral(" ; File Sequence: ") + FieldDisplayText(dm->TableUpdateHistoryFILE_SEQ));
}

void TFormUpdateHistory::DeleteSelectedEntry()
{
    LogDeletionLines();
    dm->TableUpdateHistory->Delete();
}

void TFormUpdateHistory::DeleteAllEntries()
{
    tQentTable* table = dm->TableUpdateHistory;
    // Starting at the first row, each pass logs and deletes the current record until the table
    // reports empty; an empty table logs nothing.
    table->First();
    while (!table->IsEmpty()) {
        LogDeletionLines();
        table->Delete();
    }
}

void TFormUpdateHistory::ShowReleaseNotes()
{
    QByteArray notes;
    if (dm) {
        tQentTable* table = dm->TableUpdateHistory;
        try {
            // An inserted record or an empty, closed or unreadable table shows no notes.
            if (table->Active() && table->State() != tDataSetState::Insert && !table->IsEmpty())
                notes = dm->TableUpdateHistoryRELEASE_NOTES->AsBytes();
        } catch (const std::exception&) {
            notes.clear();
        }
    }
    // FNotesLoaded makes the first call always apply; after that, identical bytes skip parsing the
    // rich text again when both data source signals fire for one move.
    if (FNotesLoaded && notes == FShownNotes)
        return;
    FNotesLoaded = true;
    FShownNotes = notes;
    if (notes.isEmpty())
        RzDBRichEditReleaseNotes->clear();
    else
        rtf::LoadRichText(RzDBRichEditReleaseNotes->document(), notes);
}

void TFormUpdateHistory::SelectGridRow(int Row)
{
    // The guard is set while the selection is changed, so GridCurrentRowChanged ignores the change
    // the selection model reports and the table cursor is not moved back.
    if (FSyncingGrid)
        return;
    FSyncingGrid = true;
    QItemSelectionModel* selection = DBGridUpdateHistory->selectionModel();
    // A row of -1, or one past the end, clears the selection, as for an empty table.
    if (Row < 0 || Row >= GridModel->rowCount()) {
        selection->clear();
    } else {
        const QModelIndex index = GridModel->index(Row, 0);
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        DBGridUpdateHistory->scrollTo(index);
    }
    FSyncingGrid = false;
}

void TFormUpdateHistory::GridCurrentRowChanged(int Row)
{
    if (FSyncingGrid || !dm)
        return;
    tQentTable* table = dm->TableUpdateHistory;
    try {
        // Grid rows count from 0 and RecNo from 1: row 4 is record 5. The cursor moves only when
        // it is not already there.
        if (table->Active() && table->RecNo() != Row + 1)
            table->SetRecNo(Row + 1);
    } catch (const std::exception&) {
        // Moving the cursor of an unreadable table shows nothing new.
    }
}

void ShowUpdateHistory(QWidget* Owner)
{
    // Pending events are handled before the modal loop starts.
    QCoreApplication::processEvents();
    if (!FormUpdateHistory)
        FormUpdateHistory = new TFormUpdateHistory(Owner);
    // exec blocks until Close or the window's close; the same dialog is shown again on the next
    // call.
    FormUpdateHistory->exec();
}
