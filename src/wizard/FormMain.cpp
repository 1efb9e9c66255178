/*
 * The main window of an update wizard. It builds the actions, menus, a three-page notebook
 * (Welcome, Connect, Finish, where Finish holds four result sub-pages), a footer with step and
 * status texts and buttons, and a status bar. The update work itself is left to a run object,
 * which the window drives through page changes: selecting Connect runs the connect sequence and
 * selecting Finish ends the run. FormCreate reads the launch parameters and settings and runs the
 * edition's start-up checks, any of which can stop the start. The first window activation can
 * start a restart or unattended run by triggering Update. Long sequences pump events through
 * ProcessMessages, which throws SilentAbort once Exit has been chosen; Guarded catches that
 * exception in every action handler.
 */
#include "FormMain.h"

#include "ActivityLog.h"
#include "DialogService.h"
#include "Dm.h"
#include "ExclusiveAccess.h"
#include "FormPreferences.h"
#include "HttpsClient.h"
#include "ProcessStart.h"
#include "QentConnection.h"
#include "QentQuery.h"
#include "RunSummary.h"
#include "QentStatusBar.h"
#include "QentTable.h"
#include "QentFolderScanner.h"
#include "ReleaseNotesAssembly.h"
#include "Settings.h"
#include "TransferDisplay.h"
#include "Utilities.h"
#include "os/Shell.h"
#include "os/Timing.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <exception>

namespace {

// The host edition name compared with FRun->HostEdition(). It selects the Windows start-up checks
// in FormCreate and the release of exclusive access in FormDestroy.
const QString Kelta32 = QStringLiteral("kelta32");

// Design texts of the Finish sub-pages.
const QString NoUpdateText =
    QStringLiteral("Marlowen has completed successfully.\r\n\r\nYou already have the latest software version.\r\n\r\n"
                   "No updates are needed.\r\n\r\nThank you for using Marlowen.");
const QString SuccessText =
    QStringLiteral("Congratulations!  Marlowen has completed successfully.\r\n\r\nYou now have the latest software "
                   "version available.\r\n\r\nThank you for using Marlowen.");
// Both failure leads end with "contact" so that either DesignSuffix or a ContactSuffix result can
// finish the sentence.
const QString ConnectFailedLead =
    QStringLiteral("Marlowen was unable to connect to the update server.\r\n\r\nPlease try again later.\r\n\r\n"
                   "If you see this message several times contact");
const QString UpdateFailedLead =
    QStringLiteral("Marlowen was unable to complete the update process.\r\n\r\nPlease try again later.\r\n\r\n"
                   "If you see this message several times contact");
// Kept when there are no contact details, and always kept in the DOS edition, because
// AdjustCaptionsForEdition returns before it adds a contact suffix.
const QString DesignSuffix = QStringLiteral(" technical support.");

// Plain text, so characters in settings values that look like markup are shown as they are. Word
// wrap is on by default, and callers turn it off for single-line labels.
QLabel* makeLabel(QWidget* parent, const QString& name, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The window keeps one size, and a notebook takes the room it is given: the
// heights its pages' wrapped texts would need at some width are not asked
// for, which would lay out every text of every page, shown or not, whenever
// a caption changes.
class PageStack : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;
    bool hasHeightForWidth() const override { return false; }
    // A zero minimum lets the fixed-size window give the notebook whatever room the footer and
    // status bar leave, whatever its pages hold.
    QSize minimumSizeHint() const override { return {0, 0}; }
};

// The page's object name is the key that pageIndex, MainPageName and FinishPageName use. The order
// of adding is the index order, and ActionUpdateExecute relies on it: Welcome 0, Connect 1, Finish
// 2.
QWidget* makePage(QStackedWidget* notebook, const QString& name)
{
    auto* page = new QWidget(notebook);
    page->setObjectName(name);
    notebook->addWidget(page);
    return page;
}

// A linear search by object name. It returns -1 for an unknown name, and both select functions
// treat that as nothing to do.
int pageIndex(const QStackedWidget* notebook, const QString& name)
{
    for (int i = 0; i < notebook->count(); ++i)
        if (notebook->widget(i)->objectName() == name)
            return i;
    return -1;
}

// The status bar as the scanner's progress display.
class StatusBarTransferDisplay final : public TransferDisplay {
public:
    // The bar is a child widget of the window. The QWidget base destroys it only after the
    // window's members are gone, this display among them, so the pointer stays valid as long as
    // the display exists.
    explicit StatusBarTransferDisplay(tQentStatusBar* Bar) : FBar(Bar) {}
    void StartBusy() override { FBar->StartBusy(); }
    void StopBusy() override { FBar->StopBusy(); }
    void ShowBytesPane() override { FBar->SetShowBytes(true); }
    void AdvanceProgress(qint64 Bytes) override { FBar->AdvanceProgress(Bytes); }
    void ShowBytesCount(qint64 Count) override { FBar->SetBytesCaption(Count); }
    void BeginAttempt(qint64 Move) override { FBar->BeginAttempt(Move); }

private:
    tQentStatusBar* FBar;
};

} // namespace

// -- construction -----------------------------------------------------------

TFormMain::TFormMain(QWidget* Parent, const RunFactory& MakeRun)
    : QMainWindow(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Marlowen"));
    // A fixed dialog-style window: no title-bar buttons, so it is left only
    // through Exit.
    setFixedSize(590, 371);

    // Actions come first because the menus, the footer buttons, the status bar and the shortcut
    // twins all refer to them.
    CreateActions();
    CreateMenus();

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    NotebookMain = new PageStack(central);
    NotebookMain->setObjectName(QStringLiteral("NotebookMain"));
    layout->addWidget(NotebookMain, 1);
    setCentralWidget(central);
    // The pages come before the footer; the release-notes assembly at the end needs widgets from
    // both.
    CreatePages();
    // Needs setCentralWidget to have run, because the footer panel is parented to centralWidget().
    CreateFooter();
    // Added after the notebook, which has stretch 1, so the footer and the status bar keep their
    // natural heights and the notebook takes the rest.
    layout->addWidget(RzPanelUpdate);

    QentStatusBarFtp = new tQentStatusBar(central);
    QentStatusBarFtp->setObjectName(QStringLiteral("QentStatusBarFtp"));
    QentStatusBarFtp->SetCancelAction(ActionCancel);
    layout->addWidget(QentStatusBarFtp);

    // Runs after every action has its shortcut and its starting visibility, because each twin
    // copies the shortcut once and syncs its enabled state at once.
    CreateShortcutTwins();

    FScannerDisplay = std::make_unique<StatusBarTransferDisplay>(QentStatusBarFtp);
    // The factory, when given, builds the run; otherwise a default TUpdateRun is bound to this
    // window.
    FRun = MakeRun ? MakeRun(*this) : std::make_unique<TUpdateRun>(*this);

    // Must follow FRun because it takes the run's NotesServices, and it needs the Connect page
    // widgets, the print action and the hidden TempRtf buffer.
    FNotes = new ReleaseNotesAssembly({ReleaseNotes, RzLabelConnect, ActionPrint, NotebookMain, TempRtf},
                                      FRun->NotesServices(), this);

    // Centred on the screen.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));

    // Runs last, once every widget exists. It may call StopStartup, which can show a message box
    // before the window is shown.
    FormCreate();
}

TFormMain::~TFormMain()
{
    // Repeat calls do nothing because FormDestroy checks FDestroyed.
    FormDestroy();
    // The run and its scanner go before the status bar they report to.
    FRun.reset();
}

// Every action handler and each activation runs through this, so no exception reaches Qt's event
// loop. The text of a std::exception is logged after decoding it as local 8-bit.
template <typename Handler> void TFormMain::Guarded(Handler&& Body)
{
    try {
        Body();
    } catch (const SilentAbort&) {
        // Exit unwound a running sequence: nothing more to do.
    } catch (const std::exception& e) {
        LogActivity(QStringLiteral("ERROR: ") + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        LogActivity(QStringLiteral("ERROR: Unexpected error"));
    }
}

// The style's standard icons are image files; reading the first one loads
// and asks every image-format plugin Qt has. An action hidden at start gets
// its icon when it is first shown, so that a run that never shows it (every
// unattended run) never pays for that at start.
void TFormMain::IconWhenFirstShown(QAction* Action, QStyle::StandardPixmap Pixmap)
{
    // An action that is already visible gets its icon at once.
    if (Action->isVisible()) {
        Action->setIcon(style()->standardIcon(Pixmap));
        return;
    }
    // Shared so that the lambda can hold the very connection it belongs to and disconnect itself.
    // The lambda's copy keeps the handle alive.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(Action, &QAction::visibleChanged, this, [this, Action, Pixmap, connection] {
        // visibleChanged also fires when the action is hidden, so only a change to shown sets the
        // icon.
        if (!Action->isVisible())
            return;
        disconnect(*connection);
        Action->setIcon(style()->standardIcon(Pixmap));
    });
}

void TFormMain::CreateActions()
{
    // When the hint is empty, the tooltip is the caption with its '&' mnemonic markers removed.
    // For example, "&Set Local Update Source" with no hint would read "Set Local Update Source".
    // The status tip then stays empty.
    auto make = [this](const char* name, const QString& caption, const QString& hint) {
        auto* action = new QAction(caption, this);
        action->setObjectName(QLatin1String(name));
        action->setToolTip(hint.isEmpty() ? QString(caption).remove(QLatin1Char('&')) : hint);
        action->setStatusTip(hint);
        // Shortcuts are window-wide; the window holds every action so that
        // they work on each page.
        addAction(action);
        return action;
    };
    ActionUpdate = make("ActionUpdate", QStringLiteral("&Update Software"),
                        QStringLiteral("Click here to begin the update process."));
    ActionCancel = make("ActionCancel", QStringLiteral("&Cancel"), QStringLiteral("Stops the current process."));
    // Esc also reaches Cancel while its action is hidden, through the shortcut twin.
    ActionCancel->setShortcut(QKeySequence(Qt::Key_Escape));
    ActionExit = make("ActionExit", QStringLiteral("&Exit"), QStringLiteral("Exits this application."));
    ActionPrint =
        make("ActionPrint", QStringLiteral("Print Release Notes"), QStringLiteral("Prints the release notes."));
    ActionPrint->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    // Starts hidden, so its icon is loaded only on first show.
    ActionPrint->setVisible(false);
    IconWhenFirstShown(ActionPrint, QStyle::SP_DialogSaveButton);
    ActionViewUpdateHistory = make("ActionViewUpdateHistory", QStringLiteral("View Update History"), QString());
    ActionUpdateLocal = make("ActionUpdateLocal", QStringLiteral("&Set Local Update Source"),
                             QStringLiteral("Allows you to specify a local update source."));
    ActionViewReleaseNotes = make("ActionViewReleaseNotes", QStringLiteral("View Release Notes"),
                                  QStringLiteral("Displays release notes for updates that were installed."));
    ActionViewReleaseNotes->setVisible(false);
    IconWhenFirstShown(ActionViewReleaseNotes, QStyle::SP_FileDialogContentsView);
    ActionViewActivityLog = make("ActionViewActivityLog", QStringLiteral("View Activity Log"), QString());
    ActionPreferences =
        make("ActionPreferences", QStringLiteral("Preferences"), QStringLiteral("Sets program preferences"));

    // Each handler is wrapped in Guarded, so an exception or a SilentAbort ends only that handler
    // and the event loop goes on.
    auto bind = [this](QAction* action, void (TFormMain::*handler)()) {
        connect(action, &QAction::triggered, this,
                [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
    };
    bind(ActionUpdate, &TFormMain::ActionUpdateExecute);
    bind(ActionCancel, &TFormMain::ActionCancelExecute);
    bind(ActionExit, &TFormMain::ActionExitExecute);
    bind(ActionPrint, &TFormMain::ActionPrintExecute);
    bind(ActionViewUpdateHistory, &TFormMain::ActionViewUpdateHistoryExecute);
    bind(ActionUpdateLocal, &TFormMain::ActionUpdateLocalExecute);
    bind(ActionViewReleaseNotes, &TFormMain::ActionViewReleaseNotesExecute);
    bind(ActionViewActivityLog, &TFormMain::ActionViewActivityLogExecute);
    bind(ActionPreferences, &TFormMain::ActionPreferencesExecute);
}

void TFormMain::CreateMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("dxBarManagerMainBar"));
    bar->setNativeMenuBar(false); // one bar inside the window, never elsewhere

    MenuFile = bar->addMenu(QStringLiteral("&File"));
    MenuFile->setObjectName(QStringLiteral("MenuFile"));
    MenuFile->addAction(ActionPreferences);
    MenuFile->addSeparator();
    MenuFile->addAction(ActionPrint);
    MenuFile->addSeparator();
    MenuFile->addAction(ActionExit);

    MenuOptions = bar->addMenu(QStringLiteral("&Options"));
    MenuOptions->setObjectName(QStringLiteral("MenuOptions"));
    MenuOptions->addAction(ActionUpdateLocal);

    MenuView = bar->addMenu(QStringLiteral("&View"));
    MenuView->setObjectName(QStringLiteral("MenuView"));
    // The DOS edition renames this entry only, not the action.
    MenuItemViewUpdateHistory = new QAction(ActionViewUpdateHistory->text(), MenuView);
    MenuItemViewUpdateHistory->setObjectName(QStringLiteral("MenuItemViewUpdateHistory"));
    // Forwards to the action's trigger, so the Guarded handler bound to the action runs.
    connect(MenuItemViewUpdateHistory, &QAction::triggered, ActionViewUpdateHistory, &QAction::trigger);
    MenuView->addAction(MenuItemViewUpdateHistory);
    MenuView->addAction(ActionViewActivityLog);
    // The activity-log entry is enabled afresh each time the menu opens, from whether the log file
    // exists then.
    connect(MenuView, &QMenu::aboutToShow, this, [this] { MenuItemViewClick(); });

    // Buttons placed on the bar itself; each shows only while its action is
    // visible.
    bar->addAction(ActionViewReleaseNotes);
    // Print appears both in the File menu and on the bar. While it is hidden, neither shows it,
    // and its Ctrl+P works through the shortcut twin.
    bar->addAction(ActionPrint);
}

void TFormMain::CreatePages()
{
    // Welcome.
    QWidget* welcome = makePage(NotebookMain, QStringLiteral("Welcome"));
    RzLabelWelcomeTop = makeLabel(welcome, QStringLiteral("RzLabelWelcomeTop"), QString());
    // The enlarged bold heading font is reused for the Connect page heading.
    QFont heading = RzLabelWelcomeTop->font();
    heading.setBold(true);
    heading.setPointSizeF(heading.pointSizeF() * 1.4);
    RzLabelWelcomeTop->setFont(heading);
    RzLabelWelcome =
        makeLabel(welcome, QStringLiteral("RzLabelWelcome"),
                  QStringLiteral("Using the Internet, this program will determine if any updates are available."));
    RzLabelWelcomeBottom =
        makeLabel(welcome, QStringLiteral("RzLabelWelcomeBottom"),
                  QStringLiteral("If updates are available, they will be downloaded and installed."));
    RzLabelInternetRequired =
        makeLabel(welcome, QStringLiteral("RzLabelInternetRequired"),
                  QStringLiteral("You must be able to connect to the Internet to use this program."));
    // Its text and its wrapping are set in FormCreate from the settings and the screen's DPI.
    RzLabelCopyRight = makeLabel(welcome, QStringLiteral("RzLabelCopyRight"), QString());
    RzLabelCopyRight->setWordWrap(false);
    QFont small = RzLabelCopyRight->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    RzLabelCopyRight->setFont(small);
    RzLabelCopyRight->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    {
        auto* l = new QVBoxLayout(welcome);
        l->setContentsMargins(24, 18, 24, 8);
        l->setSpacing(12);
        l->addWidget(RzLabelWelcomeTop);
        l->addSpacing(6);
        l->addWidget(RzLabelWelcome);
        l->addWidget(RzLabelWelcomeBottom);
        l->addWidget(RzLabelInternetRequired);
        l->addStretch(1);
        l->addWidget(RzLabelCopyRight);
    }

    // Connect.
    QWidget* connectPage = makePage(NotebookMain, QStringLiteral("Connect"));
    RzLabelConnect =
        makeLabel(connectPage, QStringLiteral("RzLabelConnect"), QStringLiteral("Connecting to the Update Server"));
    RzLabelConnect->setFont(heading);
    ReleaseNotes = new QTextEdit(connectPage);
    ReleaseNotes->setObjectName(QStringLiteral("ReleaseNotes"));
    ReleaseNotes->setReadOnly(true);
    // Starts hidden, so the heading alone fills the Connect page until the notes are shown.
    ReleaseNotes->setVisible(false);
    {
        auto* l = new QVBoxLayout(connectPage);
        l->setContentsMargins(24, 18, 24, 8);
        l->setSpacing(10);
        l->addWidget(RzLabelConnect);
        l->addWidget(ReleaseNotes, 1);
        l->addStretch(0);
    }
    // The hidden rich-text buffer the release notes are assembled in.
    TempRtf = new QTextEdit(this);
    TempRtf->setObjectName(QStringLiteral("TempRtf"));
    TempRtf->setVisible(false);

    // Finish, with its sub-pages.
    QWidget* finish = makePage(NotebookMain, QStringLiteral("Finish"));
    // A nested PageStack, so the Finish sub-pages also take their given room without asking for
    // text heights.
    NotebookFinish = new PageStack(finish);
    NotebookFinish->setObjectName(QStringLiteral("NotebookFinish"));
    {
        auto* l = new QVBoxLayout(finish);
        l->setContentsMargins(24, 18, 24, 8);
        l->addWidget(NotebookFinish);
    }
    // Returns the label so that AdjustCaptionsForEdition can later replace its text.
    auto subPage = [this](const char* page, const char* label, const QString& text) {
        QWidget* w = makePage(NotebookFinish, QLatin1String(page));
        QLabel* result = makeLabel(w, QLatin1String(label), text);
        result->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* l = new QVBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(result);
        return result;
    };
    // The first page added to a QStackedWidget becomes current. So NoUpdate shows on Finish unless
    // another sub-page is selected.
    RzLabelSucceeded = subPage("NoUpdate", "RzLabelSucceeded", NoUpdateText);
    RzLabelSuccessful = subPage("Success", "RzLabelSuccessful", SuccessText);
    RzLabelConnectFailed = subPage("ConnectFailed", "RzLabelConnectFailed", ConnectFailedLead + DesignSuffix);
    RzLabelUpdateFailed = subPage("UpdateFailed", "RzLabelUpdateFailed", UpdateFailedLead + DesignSuffix);
}

void TFormMain::CreateFooter()
{
    RzPanelUpdate = new QFrame(centralWidget());
    RzPanelUpdate->setObjectName(QStringLiteral("RzPanelUpdate"));
    RzPanelUpdate->setFrameShape(QFrame::StyledPanel);
    RzPanelUpdate->setFrameShadow(QFrame::Raised);

    RzLabelStep = makeLabel(RzPanelUpdate, QStringLiteral("RzLabelStep"), QStringLiteral("Step 1 of 3"));
    RzLabelStep->setWordWrap(false);
    QFont bold = RzLabelStep->font();
    bold.setBold(true);
    RzLabelStep->setFont(bold);
    RzLabelStatus = makeLabel(RzPanelUpdate, QStringLiteral("RzLabelStatus"),
                              QStringLiteral("Click the Update Software button to continue."));
    RzLabelStatus->setWordWrap(false);

    // The button copies the action's text and tooltip once and then follows only its enabled
    // state. Visibility is set separately through SetCancelVisible and NotebookMainPageChanged.
    auto button = [this](const char* name, QAction* action) {
        auto* b = new QPushButton(action->text(), RzPanelUpdate);
        b->setObjectName(QLatin1String(name));
        b->setToolTip(action->toolTip());
        b->setAutoDefault(true);
        b->setMinimumWidth(110);
        b->setEnabled(action->isEnabled());
        connect(b, &QPushButton::clicked, action, &QAction::trigger);
        connect(action, &QAction::changed, b, [b, action] { b->setEnabled(action->isEnabled()); });
        return b;
    };
    RzBitBtnUpdate = button("RzBitBtnUpdate", ActionUpdate);
    // Default button of the panel; keyPressEvent also routes Enter to it.
    RzBitBtnUpdate->setDefault(true);
    RzBitBtnCancel = button("RzBitBtnCancel", ActionCancel);
    RzToolBarButtonFinish = button("RzToolBarButtonFinish", ActionExit);

    auto* grid = new QGridLayout(RzPanelUpdate);
    grid->setContentsMargins(12, 6, 12, 6);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    grid->addWidget(RzLabelStep, 0, 0);
    grid->addWidget(RzLabelStatus, 1, 0);
    grid->setColumnStretch(0, 1);
    grid->addWidget(RzBitBtnUpdate, 0, 1, 2, 1, Qt::AlignVCenter);
    // Exit and Cancel share one place; Exit lies on top.
    grid->addWidget(RzBitBtnCancel, 0, 2, 2, 1, Qt::AlignVCenter);
    // Cancel and Exit share one grid cell. Both start visible, and raising Exit puts it on top
    // until a page change hides one of them.
    grid->addWidget(RzToolBarButtonFinish, 0, 2, 2, 1, Qt::AlignVCenter);
    RzToolBarButtonFinish->raise();

    // Update has focus at start, so the first key press acts on it.
    RzBitBtnUpdate->setFocus();
}

void TFormMain::CreateShortcutTwins()
{
    // A hidden action does not answer its shortcut (and reads as disabled);
    // these twins stand in while it is hidden, so that each shortcut works
    // whenever its action is enabled, visible or not. Triggering an action
    // that was disabled explicitly does nothing.
    for (QAction* action : {ActionCancel, ActionPrint}) {
        // Takes the action's shortcut at creation; later changes to the action's shortcut are not
        // followed.
        auto* twin = new QShortcut(action->shortcut(), this);
        twin->setContext(Qt::WindowShortcut);
        // The twin is enabled exactly while the action is hidden, so at any time only one of the
        // two answers the key.
        auto sync = [twin, action] { twin->setEnabled(!action->isVisible()); };
        sync();
        connect(action, &QAction::changed, twin, sync);
        connect(twin, &QShortcut::activated, action, &QAction::trigger);
    }
}

// -- pages ------------------------------------------------------------------

void TFormMain::SelectMainPage(const QString& Name)
{
    // An unknown name or the current page does nothing. So NotebookMainPageChanged, which is
    // called here rather than from a signal, runs only on a real change.
    const int index = pageIndex(NotebookMain, Name);
    if (index < 0 || index == NotebookMain->currentIndex())
        return;
    NotebookMain->setCurrentIndex(index);
    NotebookMainPageChanged();
}

void TFormMain::SelectFinishPage(const QString& Name)
{
    const int index = pageIndex(NotebookFinish, Name);
    if (index >= 0)
        NotebookFinish->setCurrentIndex(index);
}

QString TFormMain::MainPageName() const
{
    // Never null once CreatePages has run, because the notebook then always has a current page.
    return NotebookMain->currentWidget()->objectName();
}

QString TFormMain::FinishPageName() const
{
    return NotebookFinish->currentWidget()->objectName();
}

// Pumps pending events so the window stays responsive during long sequences. After Exit has set
// FAbortRequested, every call throws SilentAbort, which Guarded swallows, so the sequence beneath
// unwinds.
void TFormMain::ProcessMessages()
{
    QCoreApplication::processEvents();
    if (FAbortRequested)
        throw SilentAbort{};
}

void TFormMain::SetUpdateEnabled(bool Enabled)
{
    ActionUpdate->setEnabled(Enabled);
}

void TFormMain::SetCancelVisible(bool Visible)
{
    // The footer button shows the action's state only while enabled follows
    // it; its visibility is set here. Esc still reaches the hidden action.
    ActionCancel->setVisible(Visible);
    // The footer button's visibility does not follow its action, so it is set here too.
    RzBitBtnCancel->setVisible(Visible);
}

void TFormMain::ShowReleaseNotesAction()
{
    ActionViewReleaseNotes->setVisible(true);
}

void TFormMain::FocusFinish()
{
    RzToolBarButtonFinish->setFocus();
}

void TFormMain::SetConnectHeading(const QString& Text)
{
    RzLabelConnect->setText(Text);
}

void TFormMain::HandOver()
{
    // Released first because EndForRestart never returns: std::_Exit skips destructors, so
    // FormDestroy would not release it later.
    ReleaseExclusiveAccess();
    EndForRestart();
}

void TFormMain::EndForRestart()
{
    // Set before the summary is printed so that the summary reports the hand-over.
    FExitStatus = RunExitStatus::HandedOver;
    if (FUnattended)
        PrintUnattendedRunSummary(static_cast<int>(FExitStatus), FRun.get());
    // quit only asks the event loop to stop. std::_Exit then ends the process without destructors
    // or atexit handlers. Unattended runs exit with the status value, other runs with 0.
    QCoreApplication::quit();
    // At once: the restart script waits for this process to end, and the
    // sequence beneath the caller must not go on.
    std::_Exit(FUnattended ? static_cast<int>(FExitStatus) : 0);
}

// -- start-up and shutdown --------------------------------------------------

QString TFormMain::OwnershipNotice(double Dpi, const QString& CopyRight, const QString& Comment, bool* WordWrap)
{
    // Above 96 DPI the notice is joined by a space and wrapped. At 96 or below it is split into
    // two lines and not wrapped. For example, at 120 DPI "C" and "X" give "C X" with wrap on; at
    // 96 DPI they give "C\rX" with wrap off. WordWrap may be null.
    const bool wide = Dpi > 96.0;
    if (WordWrap)
        *WordWrap = wide;
    return wide ? CopyRight + QLatin1Char(' ') + Comment : CopyRight + QLatin1Char('\r') + Comment;
}

// Completes a failure lead that ends with "contact". A name and a phone give ":\r\n\r\nSupport at
// 123", a phone alone gives " 123.", and a name alone gives ":\r\n\r\nSupport". Both empty give an
// empty string, and the captions then keep DesignSuffix.
QString TFormMain::ContactSuffix(const QString& Name, const QString& Phone)
{
    if (!Name.isEmpty() && !Phone.isEmpty())
        return QStringLiteral(":\r\n\r\n") + Name + QStringLiteral(" at ") + Phone;
    if (!Name.isEmpty())
        return QStringLiteral(":\r\n\r\n") + Name;
    if (!Phone.isEmpty())
        return QLatin1Char(' ') + Phone + QLatin1Char('.');
    return {};
}

void TFormMain::StopStartup(const QString& Message)
{
    // event() checks this flag, so a stopped start never reaches FormActivate and never starts a
    // run.
    FStartupFailed = true;
    FExitStatus = RunExitStatus::StartupFailed;
    if (FUnattended)
        LogActivity(Message);
    else
        DialogService::ShowMessage(this, Message, DialogService::Icon::Error);
}

void TFormMain::FormCreate()
{
    // Unattended only for the exact, case-sensitive value "TRUE".
    FUnattended = ParamValue(QStringLiteral("Unattended")) == QStringLiteral("TRUE");

    // The host edition and the words of its sequence.
    FirstActivation = true;
    // The edition is set before anything asks IsDosEdition, SequenceTitle or HostEdition.
    FRun->SetHostEdition(ParamValue(QStringLiteral("App")));
    const bool dos = FRun->IsDosEdition();
    FNotes->SequenceTitle = FRun->SequenceTitle();

    // An installer a killed run left behind may still write its result into
    // the settings file lent to it: it ends first, then the file comes back
    // with that result, before anything of the settings is read.
    FRun->WaitForInterruptedInstaller();
    // On failure the start stops before any setting is read, so none of the checks below run.
    if (!TakeBackSettings()) {
        StopStartup(QStringLiteral("Unable to take back the settings file ") + SettingsFileName() +
                    QStringLiteral(". The Marlowen program will now be terminated."));
        return;
    }
    // The settings, and the captions of the edition.
    LoadSettings();
    // Must follow LoadSettings because the contact details come from the settings.
    AdjustCaptionsForEdition();
    // A run over HTTPS has libcurl and OpenSSL loaded while the window is
    // made and shown, before its first request needs them.
    if (Settings.UseHTTP)
        HttpsClient::PrepareInBackground();

    // Elevated, the program trusts only files and folders no other user can change.
    if (IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck && !CheckInstallationAccess())
        return;

    // Leftovers of a self-update restart.
    QFile::remove(QStringLiteral("UPDATE.BAT"));
    // Both restart script names are removed, whichever platform wrote one.
    QFile::remove(QStringLiteral("update.sh"));

    // The checks of the edition before anything starts.
    if (dos && !CheckDosStartup())
        return;
    // Only the edition named by Kelta32 gets the host-directory and exclusive-access checks.
    if (FRun->HostEdition() == Kelta32 && !CheckWindowsStartup())
        return;

    // The names of the installers' result codes, the counters and the path separator.
    FRun->Reset();

    // Queries run on the operations log and report their errors here.
    QueryDatabaseName = QStringLiteral("dbLog");
    // The hook is set only when the data module exists. FormDestroy clears it so that no query
    // reports into a destroyed window.
    if (dm)
        dm->QueryMessage = [this](const QString& Message) {
            if (FUnattended)
                LogActivity(Message);
            else
                DialogService::ShowMessage(this, Message, DialogService::Icon::Error);
        };

    // The wait cursor while the remote database connects.
    DatabaseBusyCursor = [](bool Busy) {
        // The override cursor is a stack, so every Busy true must be matched by a Busy false or
        // the wait cursor stays.
        if (Busy)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    };

    // The welcome page.
    PageIndex = 0;
    // Welcome, the first page added, is already current, so this call changes nothing and
    // NotebookMainPageChanged does not run. The footer keeps the texts CreateFooter gave it.
    SelectMainPage(QStringLiteral("Welcome"));

    // The status bar that transfers report to.
    GlobalStatusBar = QentStatusBarFtp;

    // Which updates the host asks to pass over.
    FRun->SetIgnoreBefore(ParamValue(QStringLiteral("IgnoreBeforeDate")),
                          ParamValue(QStringLiteral("IgnoreBeforeSequence")));

    // The ownership notice, wrapped when it does not fit.
    const QScreen* s = screen();
    // Set by OwnershipNotice from the screen's logical DPI; 96 is assumed when there is no screen.
    bool wrap = false;
    // A lone carriage return breaks the line where the notice is drawn; a
    // Qt label breaks at a line feed.
    RzLabelCopyRight->setText(
        OwnershipNotice(s ? s->logicalDotsPerInch() : 96.0, Settings.CopyRight, Settings.OwnershipComment, &wrap)
            .replace(QLatin1Char('\r'), QLatin1Char('\n')));
    RzLabelCopyRight->setWordWrap(wrap);

    // The titles: the product's name before the program's.
    static const QString designTitle = QGuiApplication::applicationDisplayName();
    // designTitle is static, so it keeps the display name from the first call. A second FormCreate
    // would not prefix the product name twice.
    QGuiApplication::setApplicationDisplayName(Settings.ProductName + QLatin1Char(' ') + designTitle);
    setWindowTitle(Settings.ProductName + QStringLiteral(" Marlowen Version ") +
                   GetFileVersionText(QCoreApplication::applicationFilePath()));

    // Started without a host: the program stops.
    if (ParamValue(QStringLiteral("Ftp")).isEmpty()) {
        // An empty "Ftp" parameter marks a start without a host. The titles above are already set
        // by then, so the window still carries the product name when the stop message shows.
        LogActivity(QStringLiteral("ERROR: Program was launched independently"));
        StopStartup(QStringLiteral("The Marlowen program must be launched from a valid host application. "
                                   "The program will now be terminated."));
        return;
    }

    // The welcome line.
    RzLabelWelcomeTop->setText(QStringLiteral("Welcome to ") + Settings.ProductName + QStringLiteral(" Marlowen!"));
}

bool TFormMain::CheckInstallationAccess()
{
    // An empty list means the installation passes, and the start goes on.
    const QStringList faults = InstallationAccessFaults(QCoreApplication::applicationFilePath());
    if (faults.isEmpty())
        return true;
    // In development mode each fault is only logged as a warning and the start goes on.
    if (DevelopmentMode) {
        for (const QString& fault : faults)
            LogActivity(QStringLiteral("Warning: ") + fault +
                        QStringLiteral("; allowed in development mode only, never in an installation"));
        return true;
    }
    for (const QString& fault : faults)
        LogActivity(QStringLiteral("ERROR: Refusing to run elevated: ") + fault);
    // The log lists every fault; the message shows only the first.
    StopStartup(QStringLiteral("The installation is not protected: ") + faults.first() +
                QStringLiteral(". It must be owned by root and writable by root alone. "
                               "The Marlowen program will now be terminated."));
    return false;
}

bool TFormMain::CheckDosStartup()
{
    // Created when missing, with read, write and execute for the owner and read and execute for
    // everyone else.
    const QString upgrade = TUpdateRun::UpgradeFolder();
    if (!QFileInfo(upgrade).isDir() && QDir().mkpath(upgrade)) {
        // The host reads what it finds there.
        QFile::setPermissions(upgrade, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);
    }
    // Checked again so that both a failed mkpath and an existing path that is not a folder end the
    // start.
    if (!QFileInfo(upgrade).isDir()) {
        LogActivity(QStringLiteral("Unable to create DOS upgrade directory."));
        StopStartup(
            QStringLiteral("Unable to create DOS upgrade directory. The Marlowen program will now be terminated."));
        return false;
    }

    // The host finds an error file only when this run writes one.
    QFile::remove(TUpdateRun::ErrorFileName());

    // The version must be exactly six characters with '_' at index 3. For example, "012_34" gives
    // major 12 and minor 34, "12_34" fails the length check and "abc_12" fails toInt. On failure
    // the host gets an error file, and no message is shown.
    const QString version = Settings.ProgramVersion;
    bool majorOk = false;
    bool minorOk = false;
    int major = 0;
    int minor = 0;
    if (version.size() == 6 && version.at(3) == QLatin1Char('_')) {
        major = version.left(3).toInt(&majorOk, 10);
        minor = version.mid(4, 2).toInt(&minorOk, 10);
    }
    if (!majorOk || !minorOk) {
        WriteErrorFile(TUpdateRun::ErrorFileName(),
                       QStringLiteral("Invalid program version [") + version + QStringLiteral("]."), true);
        FStartupFailed = true;
        FExitStatus = RunExitStatus::StartupFailed;
        return false;
    }
    ProgramVersionMajor = major;
    ProgramVersionMinor = minor;
    return true;
}

bool TFormMain::CheckWindowsStartup()
{
    if (!LocateHostDirectories()) {
        LogActivity(QStringLiteral("Unable to locate critical directory paths"));
        StopStartup(QStringLiteral("Unable to locate critical ") + Settings.ProductName +
                    QStringLiteral(" directory paths. The Marlowen program will now be terminated."));
        return false;
    }
    ReadHostSettings();
    if (!ObtainExclusiveAccess()) {
        // Other users' locks are the usual cause; any other has its own line.
        const QString reason = fromNative(FExclusiveAccess->failureReason());
        if (!reason.isEmpty())
            LogActivity(QStringLiteral("ERROR: ") + reason);
        LogActivity(QStringLiteral("Unable to obtain exclusive system access"));
        const QString message = QStringLiteral("Unable to obtain exclusive system access. All other ") +
                                Settings.ProductName +
                                QStringLiteral(" users must exit the program before running this Marlowen program.");
        // The log has the reason already; the message box shows it first.
        StopStartup(reason.isEmpty() || FUnattended ? message : reason + QStringLiteral("\r\n\r\n") + message);
        return false;
    }
    return true;
}

bool TFormMain::ObtainExclusiveAccess()
{
    // Each call builds a new object, which replaces and destroys any earlier one.
    FExclusiveAccess =
        std::make_unique<sys::ExclusiveAccess>(toNative(Settings.ServerDirectory), Settings.BypassUserMonitoring);
    return FExclusiveAccess->ObtainExclusiveAccess();
}

void TFormMain::ReleaseExclusiveAccess()
{
    // After a release the pointer is reset, so a second call finds nothing and does nothing.
    if (FExclusiveAccess) {
        FExclusiveAccess->ReleaseExclusiveAccess();
        FExclusiveAccess.reset();
    }
}

void TFormMain::FormActivate()
{
    // Only the first activation writes the blank separator and the start line to the log.
    if (FirstActivation) {
        FirstActivation = false;
        LogActivity(QString());
        LogActivity(QStringLiteral("Auto-Update utility starting"));
    }

    // A restart runs once per run, guarded by RestartHandled, and only when the "Restart"
    // parameter is exactly "TRUE".
    const bool restart = !FRun->RestartHandled() && ParamValue(QStringLiteral("Restart")) == QStringLiteral("TRUE");
    const bool unattended = FUnattended && !FUnattendedStarted;
    if (!restart && !unattended)
        return;
    // Set before Update is triggered, because events pumped inside the sequence can activate the
    // window again and must not start a second run.
    FUnattendedStarted = true;

    if (restart) {
        LogActivity(QStringLiteral("Performing \"restart\" sequence"));
        FRun->SetVersionChecked(true);
        FRun->SetRestartHandled(true);
        const QString local = ParamValue(QStringLiteral("Local"));
        if (!local.isEmpty()) {
            LogActivity(QStringLiteral("Restarting from local source directory"));
            // A restart can carry the local source it was started from, so the new process reads
            // from the same folder.
            FRun->UseLocalSource(local);
            ShowStatus(QStringLiteral("Update source = ") + FRun->LocalSourceDir());
        }
    }

    ProcessMessages();
    // trigger runs the Guarded Update handler synchronously, so the sequence has finished or
    // unwound when this call returns.
    ActionUpdate->trigger();
    ProcessMessages();

    if (FUnattended)
        EndUnattendedRun();
}

void TFormMain::EndUnattendedRun()
{
    // A status of HandedOver is kept. Otherwise cancel wins over failure: ActionCancelExecute sets
    // both CancelRequested and Failed, so a cancelled run is reported as Cancelled.
    if (FExitStatus != RunExitStatus::HandedOver) {
        if (FRun->CancelRequested())
            FExitStatus = RunExitStatus::Cancelled;
        else if (FRun->Failed())
            FExitStatus = RunExitStatus::Failed;
        else
            FExitStatus = RunExitStatus::Completed;
    }
    // Ends once the handler that ran the sequence has returned; the program
    // entry takes the status from ExitStatus().
    QTimer::singleShot(0, this, [this] {
        // ProcessDone lets FormCloseQuery accept the close, unless an installer is still running.
        ProcessDone = true;
        close();
        QCoreApplication::quit();
    });
}

bool TFormMain::FormCloseQuery()
{
    // Closing is refused while the run is neither done nor cancelled, and always while an
    // installer runs.
    if ((!ProcessDone && !FRun->CancelRequested()) || FInstallerRunning)
        return false;
    LogActivity(QStringLiteral("Auto-Update utility exiting"));
    return true;
}

void TFormMain::FormDestroy()
{
    if (FDestroyed)
        return;
    FDestroyed = true;
    DeleteReleaseNotesWorkFiles();
    FRun->ClearUpdateResultNames();
    // Only this edition took exclusive access in CheckWindowsStartup.
    if (FRun->HostEdition() == Kelta32)
        ReleaseExclusiveAccess();
    // Cleared only if the global still points at this window's bar.
    if (GlobalStatusBar == QentStatusBarFtp)
        GlobalStatusBar = nullptr;
    if (dm)
        dm->QueryMessage = nullptr;
    DatabaseBusyCursor = nullptr;
}

bool TFormMain::event(QEvent* Event)
{
    // The base class handles the event first, so the window is active before any sequence starts.
    // Activation is ignored after a failed start.
    const bool result = QMainWindow::event(Event);
    if (Event->type() == QEvent::WindowActivate && !FStartupFailed)
        Guarded([this] { FormActivate(); });
    return result;
}

void TFormMain::closeEvent(QCloseEvent* Event)
{
    if (FormCloseQuery())
        Event->accept();
    else
        Event->ignore();
}

void TFormMain::keyPressEvent(QKeyEvent* Event)
{
    // Enter presses the default button, Update Software, while it can be.
    if ((Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) && RzBitBtnUpdate->isVisible() &&
        RzBitBtnUpdate->isEnabled()) {
        RzBitBtnUpdate->click();
        return;
    }
    QMainWindow::keyPressEvent(Event);
}

// -- wording ----------------------------------------------------------------

void TFormMain::AdjustCaptionsForEdition()
{
    // The DOS edition returns here, so its failure captions keep DesignSuffix and never get a
    // contact suffix.
    if (FRun->IsDosEdition()) {
        RzLabelWelcomeBottom->setText(
            QStringLiteral("If updates are available, they will be downloaded and queued for installation."));
        RzLabelSuccessful->setText(QStringLiteral(
            "You have successfully downloaded all applicable update files.\r\n\r\nClick the 'Exit' button to "
            "continue the update process.\r\n\r\nThank you for using Marlowen."));
        RzLabelSucceeded->setText(QStringLiteral(
            "Marlowen has completed successfully.\r\n\r\nThere are no applicable update files available at "
            "this time.\r\n\r\nClick the 'Exit' button to finish the update process.\r\n\r\nThank you for using "
            "Marlowen."));
        MenuItemViewUpdateHistory->setText(QStringLiteral("View Download History"));
        // A local update source cannot be chosen for this edition.
        MenuOptions->menuAction()->setVisible(false);
        return;
    }
    const QString suffix = ContactSuffix(Settings.ContactName, Settings.ContactPhone);
    // With no contact details the captions keep their design texts.
    if (suffix.isEmpty())
        return;
    RzLabelConnectFailed->setText(ConnectFailedLead + suffix);
    RzLabelUpdateFailed->setText(UpdateFailedLead + suffix);
}

// -- actions ----------------------------------------------------------------

void TFormMain::ActionUpdateExecute()
{
    // If the run refuses to start, the page stays as it is.
    if (!FRun->StartRun())
        return;
    // PageIndex walks the notebook in order. From Welcome, 0 becomes 1 and Connect is selected,
    // which runs the connect sequence inside SelectMainPage. An index past the last page selects
    // nothing.
    ++PageIndex;
    if (PageIndex >= 0 && PageIndex < NotebookMain->count())
        SelectMainPage(NotebookMain->widget(PageIndex)->objectName());
    ProcessMessages();
}

void TFormMain::NotebookMainPageChanged()
{
    const QString page = MainPageName();
    // Update stays enabled on every page except Finish.
    ActionUpdate->setEnabled(page != QStringLiteral("Finish"));

    if (page == QStringLiteral("Welcome")) {
        RzLabelStep->setText(QStringLiteral("Step 1 of 3"));
    } else if (page == QStringLiteral("Connect")) {
        RzLabelStep->setText(QStringLiteral("Step 2 of 3"));
        RzBitBtnUpdate->setVisible(false);
        RzBitBtnCancel->setVisible(true);
        RzToolBarButtonFinish->setVisible(false);
        // SequenceWord with an "s" appended; a word X gives "Processing Xs.".
        RzLabelStatus->setText(QStringLiteral("Processing ") + FRun->SequenceWord() + QStringLiteral("s."));
        FRun->RunConnectSequence();
    } else if (page == QStringLiteral("Finish")) {
        // EndRun comes before CancelRequested and Failed are read, so both reflect the ended run.
        FRun->EndRun();
        EndProgressDisplay();
        RzLabelStep->setText(QStringLiteral("Step 3 of 3"));
        const bool cancelled = FRun->CancelRequested();
        const bool failed = FRun->Failed();
        if (!cancelled && !failed)
            RzLabelStatus->setText(FRun->SequenceTitle() + QStringLiteral(" Process Complete!"));
        RzBitBtnUpdate->setVisible(false);
        RzBitBtnCancel->setVisible(false);
        RzToolBarButtonFinish->setVisible(true);
        // Lets Exit and the window close go ahead.
        ProcessDone = true;
        SetStatusText(QString());
        // Only a cancel or a failure chooses a sub-page here; otherwise the current Finish
        // sub-page is left as it is.
        if (cancelled || failed) {
            SelectFinishPage(QStringLiteral("UpdateFailed"));
            // Failure is checked first, so a run that is both failed and cancelled reads "Not
            // Completed" here.
            RzLabelStatus->setText(FRun->SequenceTitle() + (failed ? QStringLiteral(" Process Not Completed.")
                                                                   : QStringLiteral(" Process Cancelled.")));
        }
    }
    ProcessMessages();
}

void TFormMain::ActionCancelExecute()
{
    LogActivity(QStringLiteral("Operation cancelled at user's request"));
    // Set before Finish is selected, so the Finish handling run by that page change sees the
    // cancel and shows the UpdateFailed sub-page. SetFailed comes last, after that handling.
    FRun->SetCancelRequested(true);
    ShowStatus(QStringLiteral("Cancelling...."));
    SelectMainPage(QStringLiteral("Finish"));
    RzLabelStatus->setText(FRun->SequenceTitle() + QStringLiteral(" Process Cancelled."));
    ProcessDone = true;
    FRun->StopTransfer();
    RzBitBtnCancel->setVisible(false);
    RzToolBarButtonFinish->setVisible(true);
    EndProgressDisplay();
    FRun->SetFailed(true);
}

void TFormMain::ActionExitExecute()
{
    // Leaving under a running installer would give up exclusive access
    // beneath it and lose its result.
    if (!ProcessDone || FInstallerRunning)
        return;
    // The order is: ask the loop to quit, tell the run to exit, let events run, then close, which
    // FormCloseQuery allows because ProcessDone is set. These direct processEvents calls do not
    // check the abort flag, so the flag is set last and takes effect at the next ProcessMessages
    // of the sequence underneath.
    QCoreApplication::quit();
    FRun->RequestExit();
    QCoreApplication::processEvents();
    close();
    QCoreApplication::processEvents();
    // The silent abort: whatever sequence is still on the stack beneath this
    // handler unwinds at its next message processing.
    FAbortRequested = true;
}

void TFormMain::MenuItemViewClick()
{
    // Refreshed each time the View menu opens, so the entry follows whether the log file exists at
    // that moment.
    ActionViewActivityLog->setEnabled(QFileInfo::exists(ActivityLogFileName()));
}

void TFormMain::ActionViewActivityLogExecute()
{
    const QString log = QFileInfo(ActivityLogFileName()).absoluteFilePath();
    // Opened with the system's handler for the file, with ProgramFolder as the working folder.
    sys::openDocument(toNative(QDir::toNativeSeparators(log)), toNative(ProgramFolder));
}

void TFormMain::ActionPreferencesExecute()
{
    // Modal: the wizard waits until the preferences dialog closes.
    TFormPreferences dialog(this);
    dialog.exec();
}

void TFormMain::ActionUpdateLocalExecute()
{
    ProcessMessages();
    QString root = DialogService::BrowseForFolder(this, QStringLiteral("Please Select Local Update Root Folder"),
                                                  QString(), Settings.ProductName + QStringLiteral(" Marlowen"));
    if (root.isEmpty())
        return;
    // The chosen root, with native separators and a trailing separator, is accepted only if it
    // holds a folder named after the host edition.
    root = AddTrailingBackslash(QDir::toNativeSeparators(root));
    if (QFileInfo(root + FRun->HostEdition()).isDir()) {
        FRun->UseLocalSource(root);
        LogActivity(QStringLiteral("Local Source Directory = '") + root + QLatin1Char('\''));
        ShowStatus(QStringLiteral("Update source = ") + root);
    } else {
        // A folder without the edition's folder switches back to the server source, even if a
        // local source was chosen before.
        FRun->UseServerSource();
        DialogService::ShowMessage(this, QStringLiteral("This folder does not contain an update for ") +
                                             Settings.ProductName + QLatin1Char('.'));
    }
}
