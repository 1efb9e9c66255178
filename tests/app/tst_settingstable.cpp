// The table of settings against what reads it: every key of the table loads
// from its files into its field, a fresh settings value holds the table's
// defaults, and the reference page docs/settings.md lists exactly the rows
// of the table (run with MARLOWEN_WRITE_SETTINGS_DOC=1 to rewrite its table).

#include "ProcessStart.h"
#include "Settings.h"
#include "SettingsTable.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Qt Test calls init before and cleanup after each private slot, so every test starts with an
// empty temporary folder as ProgramFolder and a default-constructed global Settings.
class TestSettingsTable : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void freshSettingsHoldTheDefaults();
    void everyKeyLoads_data();
    void everyKeyLoads();
    void referencePageListsEveryKey();

private:
    // Writes bytes to the named file under ProgramFolder, truncating any earlier content. A failed
    // open returns only from this helper; the calling test is already marked failed.
    void writeFile(const QString& name, const QByteArray& bytes);

    // Owns the per-test folder; resetting it in cleanup deletes the folder and every file written
    // into it.
    std::unique_ptr<QTemporaryDir> tmp_;
};

namespace {

// Uses the view's explicit size because a std::string_view need not end in a null character.
QString textOf(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A field's value as text: what the file would hold for it.
QString fieldText(const ProgramSettings& s, const SettingKey& row)
{
    // A row holds up to three member pointers, tried in the order text, integer, flag. A row with
    // none gives an empty string, so callers check all three before comparing against a default.
    if (row.Field.Text)
        return s.*row.Field.Text;
    if (row.Field.Integer)
        return QString::number(s.*row.Field.Integer);
    // A flag is spelled "1" or "0", the same text the table's defaults and the files use for
    // Booleans.
    if (row.Field.Flag)
        return s.*row.Field.Flag ? QStringLiteral("1") : QStringLiteral("0");
    return {};
}

// Both the comparison and the rewrite find the generated table with indexOf on these exact texts,
// so they must match the page character for character.
const char* const BeginMarker = "<!-- The rows below are the table of settings (src/app/SettingsTable.h). -->";
const char* const EndMarker = "<!-- End of the table of settings. -->";

// The reference page's table, one line per row of the table of settings.
QStringList referenceLines()
{
    // Text for the Type column. A value missing from the switch gives an empty cell instead of
    // stopping the test.
    auto typeName = [](SettingType type) {
        switch (type) {
        case SettingType::Text: return QStringLiteral("text");
        case SettingType::SubmitterName: return QStringLiteral("text, first 33 characters, blanks trimmed");
        case SettingType::Integer: return QStringLiteral("integer");
        case SettingType::Boolean: return QStringLiteral("Boolean (0 or 1)");
        }
        return QString();
    };
    // The Markdown header and separator lines come first, so the expected list always has two more
    // lines than the table has rows.
    QStringList lines{
        QStringLiteral("| Section | Key | Type | Default | May come from | Secret | Written back by | Use |"),
        QStringLiteral("|---|---|---|---|---|---|---|---|")};
    for (const SettingKey& row : SettingsTable) {
        // Sources are listed in a fixed order and joined with ", ". For example, a row with
        // FromTarnweld and FromCommandLine gives "TARNWELD.INI, command line".
        QStringList from;
        if (row.Sources & FromTarnweld)
            from << QStringLiteral("TARNWELD.INI");
        if (row.Sources & FromSecrets)
            from << QStringLiteral("SECRETS.INI");
        if (row.Sources & FromDefaults)
            from << QStringLiteral("DEFAULTS.INI");
        if (row.Sources & FromCommandLine)
            from << QStringLiteral("command line");
        // Any writer other than the two named ones leaves the cell empty.
        QString writer;
        if (row.Writer == SettingWriter::Preferences)
            writer = QStringLiteral("Preferences");
        else if (row.Writer == SettingWriter::Installer)
            writer = QStringLiteral("the installer");
        // An empty default is written as the word "empty", and any other default in backticks, so
        // a default of 0 shows as `0`.
        const QString def = row.Default.empty() ? QStringLiteral("empty") : "`" + textOf(row.Default) + "`";
        // The multi-argument arg replaces all eight markers in one pass, so a % sign inside a Use
        // text is never substituted again.
        lines << QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |")
                     .arg(textOf(row.Section), textOf(row.Key), typeName(row.Type), def,
                          from.join(QStringLiteral(", ")), row.Secret ? QStringLiteral("yes") : QString(), writer,
                          textOf(row.Use));
    }
    return lines;
}

} // namespace

void TestSettingsTable::init()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    // The trailing slash matters because writeFile joins ProgramFolder and the file name directly.
    ProgramFolder = tmp_->path() + QLatin1Char('/');
    // Clears whatever an earlier test loaded into the global settings.
    Settings = ProgramSettings{};
}

void TestSettingsTable::cleanup()
{
    tmp_.reset();
}

void TestSettingsTable::writeFile(const QString& name, const QByteArray& bytes)
{
    QFile f(ProgramFolder + name);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

void TestSettingsTable::freshSettingsHoldTheDefaults()
{
    // A default-constructed value must hold the text of every default in the table.
    const ProgramSettings fresh;
    for (const SettingKey& row : SettingsTable) {
        if (row.Field.Text || row.Field.Integer || row.Field.Flag)
            QCOMPARE(fieldText(fresh, row), textOf(row.Default));
    }
    // This field is checked on its own against its named constant, apart from the table loop.
    QCOMPARE(fresh.TransferStallSeconds, DefaultTransferStallSeconds);
    // No file at all: the same values.
    LoadSettings();
    // The temporary folder is still empty here, so loading finds no file at all.
    for (const SettingKey& row : SettingsTable) {
        if (row.Field.Text || row.Field.Integer || row.Field.Flag)
            QCOMPARE(fieldText(Settings, row), textOf(row.Default));
    }
}

// Each key of the table with a field, written in TARNWELD.INI (and, where
// the table allows it, a different value in SECRETS.INI, which wins).
void TestSettingsTable::everyKeyLoads_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("secrets");
    // The index counts every row, including rows without a field, so it stays a direct subscript
    // into SettingsTable.
    int index = 0;
    for (const SettingKey& row : SettingsTable) {
        if (row.Field.Text || row.Field.Integer || row.Field.Flag) {
            // The key is passed as a %s argument, never as the format itself. A key that may come
            // from SECRETS.INI also gets a second test row.
            QTest::addRow("%s", row.Key.data()) << index << false;
            if (row.Sources & FromSecrets)
                QTest::addRow("%s from SECRETS.INI", row.Key.data()) << index << true;
        }
        ++index;
    }
}

void TestSettingsTable::everyKeyLoads()
{
    QFETCH(int, index);
    QFETCH(bool, secrets);
    const SettingKey& row = SettingsTable[index];
    // A value unlike the default, in the file's own spelling.
    auto valueFor = [&row](int variant) {
        switch (row.Type) {
        case SettingType::Integer: return QByteArray::number(7 + variant);
        case SettingType::Boolean: return QByteArray(row.Default == "0" ? "1" : "0");
        default: return QByteArray("value ") + QByteArray::number(variant);
        }
    };
    // Both QByteArrays are built with explicit sizes, for the same reason as textOf.
    const QByteArray section = QByteArray(row.Section.data(), qsizetype(row.Section.size()));
    const QByteArray key = QByteArray(row.Key.data(), qsizetype(row.Key.size()));
    // Sections and keys match without regard to case.
    writeFile(QStringLiteral("TARNWELD.INI"),
              "[" + section.toUpper() + "]\r\n" + key.toLower() + "=" + valueFor(1) + "\r\n");
    if (secrets)
        writeFile(QStringLiteral("SECRETS.INI"), "[" + section + "]\n" + key + "=" + valueFor(2) + "\n");
    LoadSettings();
    // SECRETS.INI wins. For example, an integer key with secrets gets 8 in TARNWELD.INI and 9 in
    // SECRETS.INI, so the test expects "9". The two Boolean variants are equal, so variant 1 is
    // expected for Booleans.
    const QByteArray expected = row.Type == SettingType::Boolean ? valueFor(1) : valueFor(secrets ? 2 : 1);
    // Every value valueFor makes is ASCII, so Latin-1 decoding is exact.
    QCOMPARE(fieldText(Settings, row), QString::fromLatin1(expected));
    // Every other key keeps its default.
    for (const SettingKey& other : SettingsTable) {
        // Other rows are told apart from this one by address, and only rows with a field are
        // compared.
        if (&other != &row && (other.Field.Text || other.Field.Integer || other.Field.Flag))
            QCOMPARE(fieldText(Settings, other), textOf(other.Default));
    }
}

void TestSettingsTable::referencePageListsEveryKey()
{
    // The source directory macro is joined to the path by string-literal concatenation at compile
    // time.
    const QString path = QStringLiteral(MARLOWEN_SOURCE_DIR "/docs/settings.md");
    QFile file(path);
    QString page;
    // If the page is missing or unreadable, page stays empty. Both indexOf calls then give -1,
    // which skips the rewrite and fails the check below.
    if (file.open(QIODevice::ReadOnly))
        page = QString::fromUtf8(file.readAll());
    // The file is closed here so the rewrite branch can open it again for writing.
    file.close();
    const QString begin = QString::fromLatin1(BeginMarker);
    const QString end = QString::fromLatin1(EndMarker);
    const qsizetype from = page.indexOf(begin);
    const qsizetype to = page.indexOf(end);
    const QStringList expected = referenceLines();

    // The page is rewritten only when the variable is set and both markers are present in order.
    // The test then skips, so a rewrite never also counts as a pass.
    if (qEnvironmentVariableIsSet("MARLOWEN_WRITE_SETTINGS_DOC") && from >= 0 && to > from) {
        // The text up to the end of the begin marker is kept, then a newline, the generated lines
        // and a newline, then everything from the end marker on. The markers themselves survive.
        page = page.left(from + begin.size()) + QLatin1Char('\n') + expected.join(QLatin1Char('\n')) +
               QLatin1Char('\n') + page.mid(to);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(page.toUtf8());
        file.close();
        QSKIP("docs/settings.md rewritten from the table");
    }

    QVERIFY2(from >= 0 && to > from, qPrintable(path + QStringLiteral(" has no table between the markers")));
    // Empty parts are dropped, so blank lines next to the markers or between rows do not count
    // against the table.
    const QStringList shown =
        page.mid(from + begin.size(), to - from - begin.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // When they differ, the whole expected table is printed ready to paste, before QCOMPARE
    // reports the first difference.
    if (shown != expected)
        qWarning().noquote() << "docs/settings.md should list:\n" + expected.join(QLatin1Char('\n'));
    QCOMPARE(shown, expected);
}

// This test needs no widgets, so a GUI-less application is enough.
QTEST_GUILESS_MAIN(TestSettingsTable)
#include "tst_settingstable.moc"
