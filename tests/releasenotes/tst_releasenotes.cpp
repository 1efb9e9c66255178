// The release-notes document of a run: its title block, the numbered
// headings, the notes files (fetched from a local folder as the folder
// scanner's local source does) or the line saying there are none, printing
// to PDF, the view action and the clean-up of the work files.

#include "CopyRtf.h"
#include "DialogService.h"
#include "ReleaseNotesAssembly.h"
#include "RtfReader.h"
#include "Settings.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <memory>

namespace {

// Reads a fixture from the folder named by the RELEASENOTES_DATA_DIR build macro. A missing file
// stops the whole run with qFatal rather than letting the tests compare against empty data.
QByteArray dataFile(const char* name)
{
    QFile f(QStringLiteral(RELEASENOTES_DATA_DIR "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing test file %s", name);
    return f.readAll();
}

// Returns one string per text block, empty blocks included, so the blank lines between sections
// are compared exactly.
QStringList blockTexts(const QTextDocument* doc)
{
    QStringList texts;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        texts << b.text();
    return texts;
}

// QTextCursor::charFormat gives the format of the character before the cursor, so the cursor goes
// one past the match start to read the first matched character. A missing needle yields a default
// format, which fails the caller's check instead of crashing.
QTextCharFormat formatAt(QTextDocument* doc, const QString& needle)
{
    const QTextCursor found = doc->find(needle);
    if (found.isNull())
        return QTextCharFormat();
    QTextCursor c(doc);
    c.setPosition(found.selectionStart() + 1);
    return c.charFormat();
}

// Only the first font family counts. Bold means DemiBold or heavier, so headings must reach that
// weight and body text must stay below it.
bool isArial14(const QTextCharFormat& f, bool bold)
{
    return f.fontFamilies().toStringList().value(0) == QLatin1String("Arial") && f.fontPointSize() == 14.0 &&
           (f.fontWeight() >= QFont::DemiBold) == bold;
}

// The block texts expected from the wordpad.rtf fixture, in order. Bullets keep their tab after
// the bullet character, and the last paragraph holds a line separator, the character Qt uses for a
// line break inside a single block.
const QStringList kWordPadLines = {
    "KELTA Orbis32 Release 5.12",
    "This update fixes the claim export and the remittance report.",
    "Removed: the old ANSI printer driver.",
    QString::fromUtf8("Café naïve “quoted” € 100"),
    QString::fromUtf8("•\tFirst point"),
    QString::fromUtf8("•\tSecond point"),
    QString("Tab\tseparated") + QChar(QChar::LineSeparator) + "next line",
};

} // namespace

// Each test gets fresh temp folders, a widget tree shaped like the main window, and service stubs
// that record every status text, transfer total and download, so the assembly's calls can be
// checked afterwards.
class TestReleaseNotes : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void prepareShowsTitleBlock_data();
    void prepareShowsTitleBlock();
    void twoUpdatesFirstWithNotes();
    void headingsOfTheDosHost();
    void catalogueLookupIgnoresCase();
    void namesWithPathsAreNotFetched_data();
    void namesWithPathsAreNotFetched();
    void emptyNotesFileAddsOnlyBlankLines();
    void plainTextNotes();
    void notesThatCannotBeLoaded_data();
    void notesThatCannotBeLoaded();
    void copyRichText();
    void viewActionFillsMainPanel();
    void printsWholeDocumentToPdf();
    void cancelledPrintDialogPrintsNothing();
    void cleanupDeletesWorkFiles();
    void rendersOffscreen();
    void windowDestroyedFirst();

private:
    // One update as the sequences handle it: heading, then its notes.
    void addUpdate(const QString& fileName, const QString& headingText = QString());
    void serve(const QString& listedName, const QByteArray& content);
    void listOnly(const QString& listedName, qint64 size);
    QString runPdfTool(const QString& tool, const QString& pdf);

    // Owns both work folders; releasing it in cleanup deletes everything the test wrote.
    std::unique_ptr<QTemporaryDir> tmp;
    QString updatesDir;
    QString serverDir;
    std::unique_ptr<QWidget> window;
    QWidget* panel = nullptr;
    QTextEdit* notesView = nullptr;
    QLabel* label = nullptr;
    QAction* printAction = nullptr;
    std::unique_ptr<ReleaseNotesAssembly> notes;

    // Mirrors the window's update counter: addUpdate prepares the document on the first update and
    // numbers the headings from 1.
    int releaseNotesCount = 0; // the window's counter
    // The update source's file list, mapping name to size. The lookup stub searches it ignoring
    // case.
    QMap<QString, qint64> catalogue;
    QStringList statusTexts;
    QList<qint64> totals;
    QList<QPair<QString, QString>> downloads;
};

void TestReleaseNotes::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    // The updates folder receives the fetched notes files; the server folder is what the download
    // stub copies from.
    updatesDir = tmp->path() + "/updates/";
    serverDir = tmp->path() + "/server/";
    QVERIFY(QDir().mkpath(updatesDir));
    QVERIFY(QDir().mkpath(serverDir));
    releaseNotesCount = 0;
    catalogue.clear();
    statusTexts.clear();
    totals.clear();
    downloads.clear();
    // The product name goes into the title line, so it is reset here; only the second title-block
    // row changes it.
    Settings.ProductName = "KELTA Orbis32";

    // The main window's shape: a main panel holding the Connect page with
    // its heading and the notes view.
    window = std::make_unique<QWidget>();
    window->resize(700, 520);
    auto* outer = new QVBoxLayout(window.get());
    panel = new QWidget(window.get());
    outer->addWidget(panel);
    auto* panelLayout = new QVBoxLayout(panel);
    auto* connectPage = new QWidget(panel);
    panelLayout->addWidget(connectPage);
    auto* pageLayout = new QVBoxLayout(connectPage);
    label = new QLabel("Connecting to the Update Server", connectPage);
    notesView = new QTextEdit(connectPage);
    pageLayout->addWidget(label);
    pageLayout->addWidget(notesView);
    printAction = new QAction("Print Release Notes", window.get());

    ReleaseNotesAssembly::Services calls;
    // Returns the listed spelling and size of the first catalogue entry that matches the requested
    // name ignoring case, so asking for fix.rtf finds FIX.RTF. nullopt means the source does not
    // list the name.
    calls.FindListedFile = [this](const QString& name) -> std::optional<ListedFile> {
        for (auto it = catalogue.cbegin(); it != catalogue.cend(); ++it) {
            if (it.key().compare(name, Qt::CaseInsensitive) == 0)
                return ListedFile{it.key(), it.value()};
        }
        return std::nullopt;
    };
    calls.SetStatusText = [this](const QString& text) { statusTexts << text; };
    calls.BeginTransferDisplay = [this](qint64 total) { totals << total; };
    // Records the request, then copies from the server folder. Any old local file is removed first
    // because QFile::copy does not overwrite. A name that is listed but not served copies nothing
    // and leaves no local file.
    calls.DownloadFile = [this](const QString& listed, const QString& local) {
        downloads << qMakePair(listed, local);
        QFile::remove(local);
        QFile::copy(serverDir + listed, local); // a local source copies the file
    };
    // Hands over the notes view, the page heading, the print action and the main panel; the fifth
    // slot is left null.
    notes = std::make_unique<ReleaseNotesAssembly>(
        ReleaseNotesAssembly::Widgets{notesView, label, printAction, panel, nullptr}, calls);
}

void TestReleaseNotes::cleanup()
{
    // Clears the dialog responder and the recorded requests so answers set by a print test do not
    // reach later tests.
    DialogService::SetResponder({});
    DialogService::ClearRequests();
    // The assembly goes first, while the widgets it points at still exist, then the window, then
    // the temp folders.
    notes.reset();
    window.reset();
    tmp.reset();
}

void TestReleaseNotes::serve(const QString& listedName, const QByteArray& content)
{
    // Writes the content under the listed name and lists it with its real size, which becomes the
    // total the transfer display should receive.
    QFile f(serverDir + listedName);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    catalogue.insert(listedName, content.size());
}

void TestReleaseNotes::listOnly(const QString& listedName, qint64 size)
{
    // Lists a name without serving a file, so a download attempt leaves no local file. It also
    // lists update files, which are never fetched.
    catalogue.insert(listedName, size);
}

void TestReleaseNotes::addUpdate(const QString& fileName, const QString& headingText)
{
    // The document is prepared only before the first update, as the window does; later updates
    // append below it.
    if (releaseNotesCount == 0)
        notes->PrepareReleaseNotes();
    releaseNotesCount += 1;
    notes->AddReleaseNotesHeading(releaseNotesCount, headingText);
    notes->AppendReleaseNotes(updatesDir, fileName);
}

void TestReleaseNotes::prepareShowsTitleBlock_data()
{
    QTest::addColumn<QString>("sequenceTitle");
    QTest::addColumn<QString>("productName");
    QTest::addRow("Windows host") << "Update"
                                  << "KELTA Orbis32";
    QTest::addRow("DOS host, own product name") << "Download"
                                                << "KELTA VEXO";
}

void TestReleaseNotes::prepareShowsTitleBlock()
{
    QFETCH(QString, sequenceTitle);
    QFETCH(QString, productName);
    // Settings is global; init sets the default product name again for every test.
    Settings.ProductName = productName;
    notes->SequenceTitle = sequenceTitle;
    window->show();
    // The notes view and the print action stay hidden until PrepareReleaseNotes shows them. The
    // window is shown first so isVisible reflects the widgets themselves.
    QVERIFY(!notesView->isVisible());
    QVERIFY(!printAction->isVisible());

    notes->PrepareReleaseNotes();
    QVERIFY(notesView->isVisible());
    QVERIFY(printAction->isVisible());
    QCOMPARE(label->text(), QString("Please read the Release Notes while the update is downloading"));

    // The title block is six blocks: a blank, the title with the product name, the performed line
    // in parentheses, then three blanks. The pattern requires only a non-space after the colon and
    // a final digit, so it does not pin down the time format.
    const QStringList blocks = blockTexts(notesView->document());
    QCOMPARE(blocks.size(), 6);
    QCOMPARE(blocks[0], QString());
    QCOMPARE(blocks[1], productName + " Marlowen Release Notes");
    QVERIFY2(QRegularExpression("^\\(" + sequenceTitle + " Performed: \\S.*\\d\\)$").match(blocks[2]).hasMatch(),
             qPrintable(blocks[2]));
    QCOMPARE(blocks.mid(3), (QStringList{"", "", ""}));
    // The title is bold Arial 14, and the performed line uses the same font without bold.
    QVERIFY(isArial14(formatAt(notesView->document(), blocks[1]), true));
    QVERIFY(isArial14(formatAt(notesView->document(), blocks[2]), false));
    QVERIFY(notesView->isReadOnly());
}

void TestReleaseNotes::twoUpdatesFirstWithNotes()
{
    // Only the first update's notes are served. The second update's notes are not listed at all,
    // so its lookup finds nothing.
    serve("20260301 001 Base.rtf", dataFile("wordpad.rtf"));
    listOnly("20260301 001 Base.exe", 1000);
    listOnly("20260302 001 Fix.exe", 2000);

    addUpdate("20260301 001 Base.exe");
    // ReleaseNotesFile names the local copy of the notes just fetched, and becomes empty for an
    // update without notes.
    QCOMPARE(notes->ReleaseNotesFile, updatesDir + "20260301 001 Base.rtf");
    addUpdate("20260302 001 Fix.exe");
    QCOMPARE(notes->ReleaseNotesFile, QString());

    // Expected layout: the title block, then for each update its "Update #n: " heading, two
    // blanks, then either the notes' own blocks or the unavailable line, then blanks before the
    // next section. An empty heading text leaves the trailing space after the colon. The performed
    // line is copied from the document because its time varies.
    QStringList expected{"", "KELTA Orbis32 Marlowen Release Notes"};
    const QStringList blocks = blockTexts(notesView->document());
    expected << blocks.value(2) << ""
             << ""
             << "Update #1: "
             << ""
             << "" << kWordPadLines << ""
             << ""
             << ""
             << "Update #2: "
             << ""
             << ""
             << "Release notes are unavailable for this update."
             << ""
             << ""
             << ""
             << "";
    QCOMPARE(blocks, expected);

    QTextDocument* doc = notesView->document();
    QVERIFY(isArial14(formatAt(doc, "Update #1"), true));
    QVERIFY(isArial14(formatAt(doc, "Update #2"), true));
    QVERIFY(isArial14(formatAt(doc, "Release notes are unavailable"), false));
    // The notes keep their own formatting.
    const QTextCharFormat title = formatAt(doc, "Release 5.12");
    QCOMPARE(title.fontFamilies().toStringList().value(0), QString("Calibri"));
    QCOMPARE(title.fontPointSize(), 16.0);
    QVERIFY(formatAt(doc, "claim export").fontItalic());
    QVERIFY(formatAt(doc, "remittance").fontUnderline());
    QCOMPARE(formatAt(doc, "Removed").foreground().color(), QColor(255, 0, 0));
    // Masking keeps only the horizontal flags, so a vertical or direction flag in the block's
    // alignment does not affect the comparison with AlignHCenter.
    QCOMPARE(doc->find("KELTA Orbis32 Release").block().blockFormat().alignment() & Qt::AlignHorizontal_Mask,
             Qt::AlignHCenter);

    // The notes were fetched once, with the status text and their listed size.
    QCOMPARE(statusTexts, QStringList{"Downloading release notes ..."});
    // The total handed to the transfer display is the size the catalogue lists, here the fixture's
    // byte count. Only one download ran, even though two updates were added.
    QCOMPARE(totals, QList<qint64>{dataFile("wordpad.rtf").size()});
    QCOMPARE(downloads.size(), 1);
    QCOMPARE(downloads[0].first, QString("20260301 001 Base.rtf"));
    QCOMPARE(downloads[0].second, updatesDir + "20260301 001 Base.rtf");
    QVERIFY(QFile::exists(updatesDir + "20260301 001 Base.rtf")); // the notes file stays
    // The insertion point stays at the end.
    QCOMPARE(notesView->textCursor().position(), doc->characterCount() - 1);
}

void TestReleaseNotes::headingsOfTheDosHost()
{
    // With the sequence title "Download", the performed line names it, and the heading text
    // follows "Update #1: ". The update's notes are not in the catalogue, so the unavailable line
    // comes next.
    notes->SequenceTitle = "Download";
    notes->PrepareReleaseNotes();
    notes->AddReleaseNotesHeading(1, "KELTA VEXO Version 5.12 Patch #03");
    notes->AppendReleaseNotes(updatesDir, "KV512_03.ZIP");
    const QStringList blocks = blockTexts(notesView->document());
    QVERIFY(blocks[2].startsWith("(Download Performed: "));
    QCOMPARE(blocks.mid(5), (QStringList{"Update #1: KELTA VEXO Version 5.12 Patch #03", "", "",
                                         "Release notes are unavailable for this update.", "", "", "", ""}));
}

void TestReleaseNotes::catalogueLookupIgnoresCase()
{
    // A minimal RTF with a bold group, so the weight check on "everything" shows that RTF
    // formatting is read.
    serve("FIX.RTF", "{\\rtf1 Fixed {\\b everything}.\\par}");
    addUpdate("fix.exe");
    // Looked up ignoring case, fetched under the listed name, stored under
    // the update's own.
    QCOMPARE(downloads.size(), 1);
    QCOMPARE(downloads[0].first, QString("FIX.RTF"));
    QCOMPARE(downloads[0].second, updatesDir + "fix.rtf");
    QCOMPARE(notes->ReleaseNotesFile, updatesDir + "fix.rtf");
    QVERIFY(blockTexts(notesView->document()).contains("Fixed everything."));
    QCOMPARE(formatAt(notesView->document(), "everything").fontWeight(), int(QFont::Bold));

    // NotesFileName swaps the last extension for .rtf, or appends .rtf when there is none. In
    // "a.b/c" the dot belongs to a folder part, so .rtf is appended rather than cutting at that
    // dot.
    QCOMPARE(ReleaseNotesAssembly::NotesFileName("20260301 001 Base.exe"), QString("20260301 001 Base.rtf"));
    QCOMPARE(ReleaseNotesAssembly::NotesFileName("NOEXT"), QString("NOEXT.rtf"));
    QCOMPARE(ReleaseNotesAssembly::NotesFileName("a.b/c"), QString("a.b/c.rtf"));
}

void TestReleaseNotes::namesWithPathsAreNotFetched_data()
{
    QTest::addColumn<QString>("updateName");
    QTest::addColumn<QString>("listedName");
    QTest::addRow("update name leads upwards") << "../../20260301 001 Base.exe"
                                               << "../../20260301 001 Base.rtf";
    QTest::addRow("listed name with a folder") << "20260301 001 Base.exe"
                                               << "sub/20260301 001 Base.rtf";
    QTest::addRow("backslash") << "..\\20260301 001 Base.exe"
                               << "..\\20260301 001 Base.rtf";
}

// The names come from the update source; none may place a file outside
// the updates folder or fetch one from outside the source's folder.
void TestReleaseNotes::namesWithPathsAreNotFetched()
{
    QFETCH(QString, updateName);
    QFETCH(QString, listedName);
    catalogue.insert(listedName, 10);
    // The lookup of this test matches the listed name whatever is asked.
    ReleaseNotesAssembly::Services calls;
    // The stub returns this row's listed name for any request, so the test relies on the assembly
    // refusing path parts in the update name or in the listed name, not on the lookup failing.
    // Only lookup and download are supplied; the status and transfer services stay unset.
    calls.FindListedFile = [listedName](const QString&) {
        return std::optional<ListedFile>(ListedFile{listedName, 10});
    };
    calls.DownloadFile = [this](const QString& listed, const QString& local) { downloads << qMakePair(listed, local); };
    // A new assembly replaces the one from init so these services are used; addUpdate still
    // prepares the document on its first call.
    notes = std::make_unique<ReleaseNotesAssembly>(
        ReleaseNotesAssembly::Widgets{notesView, label, printAction, panel, nullptr}, calls);
    addUpdate(updateName);
    // No download request is recorded, ReleaseNotesFile stays empty, and the unavailable line is
    // written instead.
    QVERIFY(downloads.isEmpty());
    QCOMPARE(notes->ReleaseNotesFile, QString());
    QVERIFY(blockTexts(notesView->document()).contains("Release notes are unavailable for this update."));
}

void TestReleaseNotes::emptyNotesFileAddsOnlyBlankLines()
{
    // A zero-byte served file is still fetched and remembered as ReleaseNotesFile, but the
    // document gains only the three blank blocks that follow the notes, and no text.
    serve("20260301 001 Base.rtf", QByteArray());
    notes->PrepareReleaseNotes();
    notes->AddReleaseNotesHeading(1, QString());
    const QStringList before = blockTexts(notesView->document());
    notes->AppendReleaseNotes(updatesDir, "20260301 001 Base.exe");
    QCOMPARE(notes->ReleaseNotesFile, updatesDir + "20260301 001 Base.rtf");
    QCOMPARE(blockTexts(notesView->document()), before + QStringList({"", "", ""}));
}

void TestReleaseNotes::plainTextNotes()
{
    // A plain UTF-8 text file under an .rtf name. Its lines appear with their non-ASCII letters
    // intact, and braces and backslashes are kept as literal text rather than read as RTF control
    // syntax.
    serve("20260301 001 Base.rtf", dataFile("plain-utf8.rtf"));
    addUpdate("20260301 001 Base.exe");
    const QStringList blocks = blockTexts(notesView->document());
    // The notes are located by their first line, because the title block and the heading come
    // before them.
    const qsizetype at = blocks.indexOf("Fixes in this release:");
    QVERIFY(at > 0);
    QCOMPARE(blocks.mid(at, 3),
             (QStringList{"Fixes in this release:", QString::fromUtf8("- Grüße to the “claims” team"),
                          "- {braces} and \\backslashes\\ stay"}));
}

void TestReleaseNotes::notesThatCannotBeLoaded_data()
{
    // Two ways the load can fail: the source delivers nothing, so no local file exists, or a
    // folder occupies the local notes path.
    QTest::addColumn<bool>("directoryInTheWay");
    QTest::addRow("download left no file") << false;
    QTest::addRow("a folder in the way") << true;
}

void TestReleaseNotes::notesThatCannotBeLoaded()
{
    QFETCH(bool, directoryInTheWay);
    listOnly("20260301 001 Base.rtf", 500); // listed, but the source does not deliver it
    if (directoryInTheWay)
        QVERIFY(QDir().mkpath(updatesDir + "20260301 001 Base.rtf"));
    notes->PrepareReleaseNotes();
    notes->AddReleaseNotesHeading(1, QString());
    const QStringList before = blockTexts(notesView->document());
    // AppendReleaseNotes must throw EReleaseNotesError with the local path in its message;
    // returning normally reaches QFAIL.
    try {
        notes->AppendReleaseNotes(updatesDir, "20260301 001 Base.exe");
        QFAIL("no error raised");
    } catch (const EReleaseNotesError& e) {
        QVERIFY2(e.Message().contains(updatesDir + "20260301 001 Base.rtf"), qPrintable(e.Message()));
    }
    // Even on failure, ReleaseNotesFile already names the local path and a total of 500 was
    // reported, so the download step ran before the load failed. The document is left exactly as
    // it was, with no partial lines.
    QCOMPARE(notes->ReleaseNotesFile, updatesDir + "20260301 001 Base.rtf");
    QCOMPARE(totals, QList<qint64>{500});
    QCOMPARE(blockTexts(notesView->document()), before);
}

void TestReleaseNotes::copyRichText()
{
    QTextEdit source;
    QTextEdit destination;
    destination.setPlainText("kept");
    destination.moveCursor(QTextCursor::End);

    CopyRichText(&source, &destination); // an empty source changes nothing
    QCOMPARE(destination.toPlainText(), QString("kept"));

    // The source reads "one two" and then "three"; positions 4 to 7 select "two", the italic
    // group.
    rtf::LoadRichText(source.document(), "{\\rtf1 one {\\i two}\\par three}");
    QTextCursor part(source.document());
    part.setPosition(4);
    part.setPosition(7, QTextCursor::KeepAnchor);
    source.setTextCursor(part);
    CopyRichText(&source, &destination); // only the selection
    // The copied text is inserted at the destination cursor after "kept" and stays italic; the
    // cursor ends after the insert, at 4 + 3 = 7.
    QCOMPARE(destination.toPlainText(), QString("kepttwo"));
    QVERIFY(formatAt(destination.document(), "two").fontItalic());
    QCOMPARE(destination.textCursor().position(), 7);

    // With "kept" selected in the destination and nothing selected in the source, the whole source
    // replaces the selection. Its second paragraph "three" then runs into the "two" that already
    // followed, giving "threetwo".
    QTextCursor replace(destination.document());
    replace.setPosition(0);
    replace.setPosition(4, QTextCursor::KeepAnchor);
    destination.setTextCursor(replace);
    source.setTextCursor(QTextCursor(source.document())); // nothing selected: all of it
    CopyRichText(&source, &destination);
    QCOMPARE(blockTexts(destination.document()), (QStringList{"one two", "threetwo"}));
}

void TestReleaseNotes::viewActionFillsMainPanel()
{
    serve("20260301 001 Base.rtf", dataFile("wordpad.rtf"));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    addUpdate("20260301 001 Base.exe");
    const QString text = notesView->toPlainText();
    QTextDocument* doc = notesView->document();

    // The view action moves the notes view into the main panel, sized to the panel's whole rect,
    // with the same document and text, and gives it focus. The window is activated first so focus
    // can land there, and QTRY_COMPARE waits for the focus event.
    window->activateWindow();
    notes->ActionViewReleaseNotesExecute(nullptr);
    QCOMPARE(notesView->parentWidget(), panel);
    QVERIFY(notesView->isVisible());
    QCOMPARE(notesView->geometry(), panel->rect());
    QCOMPARE(notesView->document(), doc);
    QCOMPARE(notesView->toPlainText(), text);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(notesView));

    // After a resize the view must still fill the panel; the new geometry arrives through events,
    // so the check waits for it.
    window->resize(900, 700);
    QTRY_COMPARE(notesView->geometry(), panel->rect());
    QVERIFY(panel->width() > 800);
}

QString TestReleaseNotes::runPdfTool(const QString& tool, const QString& pdf)
{
    // pdftotext gets -layout and "-" so its text goes to standard output; pdfinfo gets only the
    // file. A 30 s timeout or a nonzero exit returns an empty string, which fails the caller's
    // checks with the output shown.
    QProcess p;
    p.start(tool, tool == "pdftotext" ? QStringList{"-layout", pdf, "-"} : QStringList{pdf});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

void TestReleaseNotes::printsWholeDocumentToPdf()
{
    // Both tools must be found on the executable search path; otherwise the TestSupport macro
    // skips or fails the test.
    if (QStandardPaths::findExecutable("pdftotext").isEmpty() || QStandardPaths::findExecutable("pdfinfo").isEmpty())
        MARLOWEN_SKIP_OR_FAIL("pdftotext and pdfinfo (poppler-utils) are needed");
    serve("20260301 001 Base.rtf", dataFile("wordpad.rtf"));
    addUpdate("20260301 001 Base.exe");
    addUpdate("20260302 001 Fix.exe");
    // A long document: the whole of it is printed, not the visible part.
    for (int i = 0; i < 120; ++i)
        ReleaseNotesAssembly::AddLine(notesView, QString("Filler line %1").arg(i),
                                      ReleaseNotesAssembly::NotesFormat(false));
    // AddLine with NotesFormat(false) appends a body-text line at the end of the view's document,
    // so the marker is the document's very last line.
    ReleaseNotesAssembly::AddLine(notesView, "The very last line", ReleaseNotesAssembly::NotesFormat(false));

    const QString pdf = tmp->path() + "/notes.pdf";
    DialogService::ClearRequests();
    // Stands in for the print dialog. For a print request with a printer, it switches output to a
    // PDF file and accepts; any other request gets a default answer, which is not accepted.
    DialogService::SetResponder([pdf](const DialogService::Request& r) {
        DialogService::Answer a;
        if (r.kind == DialogService::Kind::Print && r.printer) {
            r.printer->setOutputFormat(QPrinter::PdfFormat);
            r.printer->setOutputFileName(pdf);
            a.accepted = true;
        }
        return a;
    });
    notes->ActionPrintExecute(printAction);
    // Exactly one dialog was requested: the print dialog.
    QCOMPARE(DialogService::Requests().size(), 1);
    QCOMPARE(DialogService::Requests()[0].kind, DialogService::Kind::Print);
    QVERIFY(QFile::exists(pdf));

    const QString text = runPdfTool("pdftotext", pdf);
    for (const QString& expected :
         {QString("KELTA Orbis32 Marlowen Release Notes"), QString("(Update Performed:"), QString("Update #1:"),
          QString("the claim export and the remittance report."), QString::fromUtf8("Café naïve “quoted” € 100"),
          QString("Update #2:"), QString("Release notes are unavailable for this update."),
          QString("The very last line")})
        QVERIFY2(text.contains(expected), qPrintable(expected + " missing in:\n" + text.left(3000)));
    const QString info = runPdfTool("pdfinfo", pdf);
    // The PDF's Title metadata must read "Release Notes". The page pattern accepts 2 to 99 pages,
    // so the filler must have spilled onto a second page.
    QVERIFY2(QRegularExpression("(?m)^Title:\\s+Release Notes$").match(info).hasMatch(), qPrintable(info));
    QVERIFY2(QRegularExpression("(?m)^Pages:\\s+([2-9]|\\d\\d)$").match(info).hasMatch(), qPrintable(info));
}

void TestReleaseNotes::cancelledPrintDialogPrintsNothing()
{
    notes->PrepareReleaseNotes();
    const QString pdf = tmp->path() + "/cancelled.pdf";
    // The responder points the printer at a file but returns a default answer, which is not
    // accepted. No file may appear, so printing depends on the answer, not on the printer having
    // been configured.
    DialogService::SetResponder([pdf](const DialogService::Request& r) {
        if (r.printer) {
            r.printer->setOutputFormat(QPrinter::PdfFormat);
            r.printer->setOutputFileName(pdf);
        }
        return DialogService::Answer{}; // Cancel
    });
    notes->ActionPrintExecute(printAction);
    QCOMPARE(DialogService::Requests().size(), 1);
    QVERIFY(!QFile::exists(pdf));
}

void TestReleaseNotes::cleanupDeletesWorkFiles()
{
    // DeleteReleaseNotesWorkFiles acts on the current folder, so the test moves into the temp
    // folder and creates the work files there.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp->path()));
    // RELEASE.RTF and TEMP.TXT must be deleted. A notes file under updates/ and a name that only
    // begins with release.rtf must stay.
    for (const char* name : {"RELEASE.RTF", "TEMP.TXT", "updates/20260301 001 Base.rtf", "release.rtf.keep"}) {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    DeleteReleaseNotesWorkFiles();
    DeleteReleaseNotesWorkFiles(); // nothing left to delete is no error
    // The results are read before the old folder is restored and checked only afterwards. A
    // failing QVERIFY returns at once, and would otherwise leave the process inside the temp
    // folder that cleanup deletes.
    const bool releaseGone = !QFile::exists("RELEASE.RTF");
    const bool tempGone = !QFile::exists("TEMP.TXT");
    const bool notesKept = QFile::exists("updates/20260301 001 Base.rtf");
    const bool otherKept = QFile::exists("release.rtf.keep");
    QDir::setCurrent(previous);
    QVERIFY(releaseGone);
    QVERIFY(tempGone);
    QVERIFY(notesKept);
    QVERIFY(otherKept);
}

// Renders the notes view as the user sees it and keeps the picture in the
// build tree (release-notes.png and release-notes-end.png beside the test)
// for a look.
void TestReleaseNotes::rendersOffscreen()
{
    // Three updates: two with notes from different fixtures and a third with none, so the pictures
    // show both kinds of section.
    serve("20260301 001 Base.rtf", dataFile("wordpad.rtf"));
    serve("20260302 001 Fix.rtf", dataFile("word.rtf"));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    addUpdate("20260301 001 Base.exe");
    addUpdate("20260302 001 Fix.exe");
    addUpdate("20260303 001 More.exe");
    notes->ActionViewReleaseNotesExecute(nullptr);
    QApplication::processEvents();

    // The end, where the insertion point left the view, and the top.
    QVERIFY(notesView->grab().save(QCoreApplication::applicationDirPath() + "/release-notes-end.png"));
    // The view was left scrolled to the end, where the insertion point is; scrolling to 0 brings
    // the top into the second picture.
    notesView->verticalScrollBar()->setValue(0);
    const QImage image = notesView->grab().toImage();
    QVERIFY(image.save(QCoreApplication::applicationDirPath() + "/release-notes.png"));

    // Text was drawn: plenty of dark pixels on the light background.
    int dark = 0;
    // Counts pixels with a grey level below 80 across the whole picture. More than 2000 shows that
    // text was drawn, and the count is printed on failure.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 80)
                ++dark;
    QVERIFY2(dark > 2000, qPrintable(QString::number(dark)));
}

// The window may go before the object that works on its widgets.
void TestReleaseNotes::windowDestroyedFirst()
{
    // After the window and its widgets are destroyed, the assembly is used again: prepare, append
    // and view. The test passes by finishing without a crash.
    serve("20260301 001 Base.rtf", dataFile("richedit.rtf"));
    addUpdate("20260301 001 Base.exe");
    notes->ActionViewReleaseNotesExecute(nullptr);
    window.reset();
    notes->PrepareReleaseNotes();
    notes->AppendReleaseNotes(updatesDir, "20260301 001 Base.exe");
    notes->ActionViewReleaseNotesExecute(nullptr);
    notes.reset();
}

QTEST_MAIN(TestReleaseNotes)
#include "tst_releasenotes.moc"
