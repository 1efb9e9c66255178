// The rich-text reader on files shaped like those WordPad, Word and the
// rich-edit control write, its plain-text fallback, hostile input, and the
// writer's round trip.

#include "RtfReader.h"
#include "RtfWriter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

namespace {

// Reads a test file from the directory given by the RTF_DATA_DIR macro. A missing file stops the
// whole run with qFatal. Returning empty bytes instead would quietly exercise the plain-text
// fallback.
QByteArray dataFile(const char* name)
{
    // RTF_DATA_DIR must expand to a string literal, because it is joined to "/" at compile time.
    QFile f(QStringLiteral(RTF_DATA_DIR "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing test file %s", name);
    return f.readAll();
}

// Returns one entry per block, in document order. A document whose last paragraph ends with a
// paragraph mark therefore ends with an empty string, which many expectations below rely on.
QStringList blockTexts(const QTextDocument& doc)
{
    QStringList texts;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        texts << b.text();
    return texts;
}

// The character format of the first character of needle in the document.
QTextCharFormat formatAt(QTextDocument& doc, const QString& needle)
{
    // QTextDocument::find returns a null cursor when the text is absent. The default format then
    // makes the caller's comparison fail instead of crashing.
    const QTextCursor found = doc.find(needle);
    if (found.isNull())
        return QTextCharFormat();
    QTextCursor c(&doc);
    // QTextCursor::charFormat reports the character before the position, so start + 1 yields the
    // format of the needle's first character.
    c.setPosition(found.selectionStart() + 1);
    return c.charFormat();
}

// Uses the block holding the match cursor's position, which is the end of the match. A needle that
// stays inside one paragraph therefore gives that paragraph's format.
QTextBlockFormat blockFormatAt(QTextDocument& doc, const QString& needle)
{
    const QTextCursor found = doc.find(needle);
    return found.isNull() ? QTextBlockFormat() : found.block().blockFormat();
}

// Gives an empty string when the format names no family, because QStringList::value(0) falls back
// to a default.
QString family(const QTextCharFormat& f)
{
    return f.fontFamilies().toStringList().value(0);
}

// Everything about a fragment that the writer promises to keep.
QString describe(const QTextDocument& doc)
{
    // Builds one line per block, listing each fragment's format followed by its text. Two
    // documents compare equal only if their runs split at the same places with the same formats.
    QString out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // Masks to the horizontal flags so that vertical alignment bits cannot make otherwise
        // equal blocks differ.
        out += QStringLiteral("[align %1]").arg(int(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask));
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            // Bold means a weight of at least DemiBold, so 600 and 700 both print "b". Colours
            // print as "#rrggbb", or "-" when no brush is set, which is how automatic colour
            // shows.
            out += QStringLiteral("<%1 %2 %3%4%5%6 %7 %8>%9")
                       .arg(family(f))
                       .arg(f.fontPointSize())
                       .arg(f.fontWeight() >= QFont::DemiBold ? "b" : "")
                       .arg(f.fontItalic() ? "i" : "")
                       .arg(f.fontUnderline() ? "u" : "")
                       .arg(f.fontStrikeOut() ? "s" : "")
                       .arg(f.foreground().style() == Qt::NoBrush ? QString("-") : f.foreground().color().name())
                       .arg(f.background().style() == Qt::NoBrush ? QString("-") : f.background().color().name())
                       .arg(it.fragment().text());
        }
        // Ends each block's line so a change in paragraph breaks shows in the comparison.
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace

// QTEST_MAIN runs each private slot as a test. A slot ending in _data supplies the rows for the
// slot of the same name without that suffix.
class TestRtfReader : public QObject {
    Q_OBJECT

private slots:
    void wordPadFile();
    void wordFile();
    void richEditFile();
    void textEditFile();
    void plainTextFallback_data();
    void plainTextFallback();
    void rtfFragments_data();
    void rtfFragments();
    void hostileInput_data();
    void hostileInput();
    void codePage();
    void roundTripKeepsFormatting_data();
    void roundTripKeepsFormatting();
    void selectionOnly();
    void seededMutations();
};

void TestRtfReader::wordPadFile()
{
    QTextDocument doc;
    // LoadRichText returns true only when the bytes were read as RTF; plainTextFallback expects
    // false for everything else.
    QVERIFY(rtf::LoadRichText(&doc, dataFile("wordpad.rtf")));
    // A \line stays inside its paragraph as QChar::LineSeparator. Each bullet paragraph starts
    // with the bullet character and a tab.
    QCOMPARE(blockTexts(doc), (QStringList{
                                  "KELTA Orbis32 Release 5.12",
                                  "This update fixes the claim export and the remittance report.",
                                  "Removed: the old ANSI printer driver.",
                                  QString::fromUtf8("Café naïve “quoted” € 100"),
                                  QString::fromUtf8("•\tFirst point"),
                                  QString::fromUtf8("•\tSecond point"),
                                  QString("Tab\tseparated") + QChar(QChar::LineSeparator) + "next line",
                                  "",
                              }));

    const QTextCharFormat title = formatAt(doc, "KELTA");
    QCOMPARE(family(title), QString("Calibri"));
    QCOMPARE(title.fontPointSize(), 16.0);
    QCOMPARE(title.fontWeight(), int(QFont::Bold));
    // Centring is checked on the title block only; the body block below must come back as
    // left-aligned.
    QCOMPARE(blockFormatAt(doc, "KELTA").alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    const QTextCharFormat body = formatAt(doc, "This update");
    QCOMPARE(body.fontPointSize(), 11.0);
    QCOMPARE(body.fontWeight(), int(QFont::Normal));
    QCOMPARE(blockFormatAt(doc, "This update").alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    // Each attribute is checked on a word and on the space right after it, so formatting must end
    // exactly where its group or switch ends.
    QVERIFY(formatAt(doc, "claim").fontItalic());
    QVERIFY(!formatAt(doc, " and the").fontItalic());
    QVERIFY(formatAt(doc, "remittance").fontUnderline());
    QVERIFY(!formatAt(doc, " report").fontUnderline());

    const QTextCharFormat removed = formatAt(doc, "Removed");
    QVERIFY(removed.fontStrikeOut());
    // Strike-through and red come from the colour table entry selected for that run.
    QCOMPARE(removed.foreground().color(), QColor(255, 0, 0));
    QVERIFY(!formatAt(doc, " the old").fontStrikeOut());
    // NoBrush here means automatic colour, which must stay distinct from an explicit black.
    QCOMPARE(formatAt(doc, " the old").foreground().style(), Qt::NoBrush);
    QCOMPARE(formatAt(doc, "ANSI").foreground().color(), QColor(0, 77, 187));

    // The bullet paragraphs keep their hanging indent: 720 and -360 twips.
    const QTextBlockFormat bullet = blockFormatAt(doc, "First point");
    // Twips are divided by 15: 720 / 15 = 48 and -360 / 15 = -24.
    QCOMPARE(bullet.leftMargin(), 48.0);
    QCOMPARE(bullet.textIndent(), -24.0);
    // The bullet glyph keeps the Symbol family of its run.
    QCOMPARE(family(formatAt(doc, QString::fromUtf8("•"))), QString("Symbol"));
}

void TestRtfReader::wordFile()
{
    QTextDocument doc;
    QVERIFY(rtf::LoadRichText(&doc, dataFile("word.rtf")));
    // The emoji lies outside the Basic Multilingual Plane, so the reader must produce it as a
    // surrogate pair.
    QCOMPARE(blockTexts(doc), (QStringList{
                                  "Important: read before installing.",
                                  QString::fromUtf8("Symbols: € euro, ™ trade, 😀 smile, α alpha."),
                                  "KB 1234 has the details.",
                                  "after picture",
                                  "after binary",
                                  QString::fromUtf8("▪\tThird level"),
                                  "Signed, Support",
                                  "",
                              }));
    // Nothing of the tables, style sheet, info, theme, field code, picture
    // data or footer leaks into the text.
    const QString all = doc.toPlainText();
    // Each of these strings occurs only in destinations that must be skipped, such as tables, the
    // style sheet, info, theme, field instructions, picture data and the footer.
    for (const char* hidden : {"Normal", "Support;", "Release notes", "504b", "HYPERLINK", "8950", "Page footer",
                               "Default Paragraph", "Times", "Arial"})
        QVERIFY2(!all.contains(QLatin1String(hidden)), hidden);

    const QTextCharFormat important = formatAt(doc, "Important");
    QCOMPARE(family(important), QString("Calibri"));
    QCOMPARE(important.fontPointSize(), 14.0);
    QCOMPARE(important.fontWeight(), int(QFont::Bold));
    QCOMPARE(important.foreground().color(), QColor(192, 0, 0));
    const QTextCharFormat rest = formatAt(doc, " read before");
    QCOMPARE(rest.fontPointSize(), 11.0);
    QCOMPARE(rest.fontWeight(), int(QFont::Normal));

    // The field result stays as text and keeps its underline and blue colour, while the field
    // instruction must not appear.
    const QTextCharFormat link = formatAt(doc, "KB 1234");
    QVERIFY(link.fontUnderline());
    QCOMPARE(link.foreground().color(), QColor(0, 0, 255));

    // \plain goes back to the default font (\deff0).
    QCOMPARE(family(formatAt(doc, "Signed")), QString("Times New Roman"));
    // After \plain, the italic set later in the same paragraph still applies.
    QVERIFY(formatAt(doc, "Signed").fontItalic());
    QCOMPARE(blockFormatAt(doc, "Signed").alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
}

void TestRtfReader::richEditFile()
{
    QTextDocument doc;
    QVERIFY(rtf::LoadRichText(&doc, dataFile("richedit.rtf")));
    // The trailing empty block comes from the final paragraph mark.
    QCOMPARE(blockTexts(doc), (QStringList{"Plain small", "Arial 14", ""}));
    QCOMPARE(family(formatAt(doc, "Plain")), QString("MS Sans Serif"));
    QCOMPARE(formatAt(doc, "Plain").fontPointSize(), 8.0);
    QCOMPARE(family(formatAt(doc, "Arial")), QString("Arial"));
    QCOMPARE(formatAt(doc, "Arial").fontPointSize(), 14.0);
}

// macOS TextEdit: a font table without groups, "\\" line ends, \uc0.
void TestRtfReader::textEditFile()
{
    // This file needs no group-wrapped fonts and treats a backslash followed by a line end as a
    // paragraph break.
    QTextDocument doc;
    QVERIFY(rtf::LoadRichText(&doc, dataFile("textedit.rtf")));
    QCOMPARE(blockTexts(doc), (QStringList{"Line one", "Bold line", QString::fromUtf8("£ and € done")}));
    QCOMPARE(family(formatAt(doc, "Line")), QString("Helvetica"));
    QCOMPARE(formatAt(doc, "Line").fontPointSize(), 12.0);
    QCOMPARE(formatAt(doc, "Line").foreground().style(), Qt::NoBrush); // cf0: automatic
    // Both the family name as written and a bold weight are expected for the second line.
    QCOMPARE(family(formatAt(doc, "Bold")), QString("Helvetica-Bold"));
    QCOMPARE(formatAt(doc, "Bold").fontWeight(), int(QFont::Bold));
    // Bold must not carry over into the next line.
    QCOMPARE(formatAt(doc, QString::fromUtf8("£")).fontWeight(), int(QFont::Normal));
}

// Every row here must be rejected as RTF, yet still be loaded as plain text.
void TestRtfReader::plainTextFallback_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("blocks");

    QTest::addRow("UTF-8 notes file") << dataFile("plain-utf8.rtf")
                                      << QStringList{"Fixes in this release:",
                                                     QString::fromUtf8("- Grüße to the “claims” team"),
                                                     "- {braces} and \\backslashes\\ stay", ""};
    QTest::addRow("Windows-1252 notes file")
        << dataFile("plain-cp1252.rtf") << QStringList{"Fixes:", QString::fromUtf8("- Café “quoted” € 5"), ""};
    // Empty input yields a document with one empty block.
    QTest::addRow("empty") << QByteArray() << QStringList{""};
    // A lone LF and a lone CR each end a block.
    QTest::addRow("bare LF and CR") << QByteArray("a\nb\rc") << QStringList{"a", "b", "c"};
    // A header that is cut short is not RTF, so the bytes stay as literal text.
    QTest::addRow("header cut short") << QByteArray("{\\rt") << QStringList{"{\\rt"};
    QTest::addRow("braces, not RTF") << QByteArray("{\\b not rtf}") << QStringList{"{\\b not rtf}"};
    // Bytes 01 02 78 00 79 7f ff 81 give "x", "y", U+00FF and U+FFFD. The controls and NUL are
    // dropped, 0xFF is read as a Windows-1252 letter, and 0x81, which has no mapping, becomes a
    // replacement character.
    QTest::addRow("binary") << QByteArray("\x01\x02x\x00y\x7f\xff\x81", 8)
                            << QStringList{QString("x") + "y" + QChar(0xff) + QChar(0xfffd)};
    // Of the control and special characters between "a" and "b", the expected text keeps just one
    // U+FFFD.
    QTest::addRow("control characters in UTF-8") << QByteArray("a\x7f\xc2\x81\xef\xbf\xbc\x1b"
                                                               "b")
                                                 << QStringList{QString("a") + QChar(0xfffd) + "b"};
    // The byte order mark is consumed and does not appear as text.
    QTest::addRow("UTF-8 byte order mark") << QByteArray("\xEF\xBB\xBFhello") << QStringList{"hello"};
}

void TestRtfReader::plainTextFallback()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, blocks);
    QTextDocument doc;
    // The return value is false, but the document must still hold the fallback text.
    QVERIFY(!rtf::LoadRichText(&doc, bytes));
    QCOMPARE(blockTexts(doc), blocks);
}

void TestRtfReader::rtfFragments_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QStringList>("blocks");

    // Whitespace before the opening brace does not stop detection.
    QTest::addRow("leading blanks before the header") << QByteArray(" \r\n{\\rtf1 a}") << QStringList{"a"};
    QTest::addRow("escaped symbols") << QByteArray("{\\rtf1 \\{x\\}\\\\y}") << QStringList{"{x}\\y"};
    // \~ becomes a no-break space, and \_ becomes U+2011, the non-breaking hyphen.
    QTest::addRow("special characters")
        << QByteArray("{\\rtf1 a\\~b\\_c\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote}")
        << QStringList{QString("a") + QChar(QChar::Nbsp) + "b" + QChar(0x2011) + "c" + QString::fromUtf8("—–•‘’“”")};
    // A backslash followed by a raw newline acts like \par.
    QTest::addRow("newline after backslash is a paragraph") << QByteArray("{\\rtf1 a\\\nb}") << QStringList{"a", "b"};
    // Raw CR and LF inside RTF are not text and do not split paragraphs.
    QTest::addRow("raw line ends are not text") << QByteArray("{\\rtf1 a\r\nb\nc}") << QStringList{"abc"};
    QTest::addRow("uc0 skips nothing") << QByteArray("{\\rtf1\\uc0 \\u233 x}") << QStringList{QString::fromUtf8("éx")};
    // The pending skip of 3 stops at the "{", so both "a" and "b" survive.
    QTest::addRow("skip count ends at a group")
        << QByteArray("{\\rtf1\\uc3 \\u233{a}b}") << QStringList{QString::fromUtf8("éab")};
    QTest::addRow("uc is scoped to its group")
        << QByteArray("{\\rtf1{\\uc2 \\u233??}\\u233?x}") << QStringList{QString::fromUtf8("ééx")};
    // The hex escape \'e9 counts as a single skipped character, so "x" is kept.
    QTest::addRow("skipped control word counts as one")
        << QByteArray("{\\rtf1 \\u233\\'e9x}") << QStringList{QString::fromUtf8("éx")};
    // An unknown destination marked with \* is dropped along with its nested groups.
    QTest::addRow("unknown starred destination")
        << QByteArray("{\\rtf1 a{\\*\\unknown secret{\\b x}}b}") << QStringList{"ab"};
    // Unknown words are ignored even with negative parameters, and their delimiting space is
    // consumed.
    QTest::addRow("unknown plain control words are ignored")
        << QByteArray("{\\rtf1 \\madeup12 a\\other-3 b}") << QStringList{"ab"};
    // \cell becomes a tab within the row's paragraph, while \sect, \page and \row each end a
    // paragraph.
    QTest::addRow("sections, pages and table rows end paragraphs")
        << QByteArray("{\\rtf1 a\\sect b\\page c\\cell d\\row e}") << QStringList{"a", "b", "c\td", "e"};
    // The charset decides the mapping, not the font name. Byte b7 gives "·" under Arial, "•" under
    // Symbol with \fcharset2, and "·" again under Symbol with \fcharset0. Under Wingdings, a7
    // gives "▪" and fc gives "✓".
    QTest::addRow("bullets of symbol fonts")
        << QByteArray(
               "{\\rtf1{\\fonttbl{\\f0\\fcharset0 Arial;}{\\f1\\fcharset2 Symbol;}{\\f2\\fnil\\fcharset2 Wingdings;}"
               "{\\f3\\fcharset0 Symbol;}}\\f0\\'b7\\f1\\'b7\\f2\\'a7\\'fc\\f3\\'b7}")
        << QStringList{QString::fromUtf8("·•▪✓·")};
    // Reading stops when the outermost group closes.
    QTest::addRow("text after the document ends is ignored")
        << QByteArray("{\\rtf1 a}trailing{\\b x}") << QStringList{"a"};
}

void TestRtfReader::rtfFragments()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QStringList, blocks);
    QTextDocument doc;
    QVERIFY(rtf::LoadRichText(&doc, rtf));
    QCOMPARE(blockTexts(doc), blocks);
}

// These rows must still be accepted as RTF, within five seconds each, and survive a round trip.
void TestRtfReader::hostileInput_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("text"); // the plain text, or null when any text will do

    // 200000 nested groups. Only "ab" is expected, so text at that depth is not kept.
    QTest::addRow("deep nesting") << QByteArray("{\\rtf1 a") + QByteArray(200000, '{') + "deep" +
                                         QByteArray(200000, '}') + "b}"
                                  << QString("ab");
    // Groups left unclosed at the end of input still give a successful read of the text so far.
    QTest::addRow("deep nesting, never closed") << QByteArray("{\\rtf1 a") + QByteArray(500000, '{') << QString("a");
    QTest::addRow("truncated in a group") << QByteArray("{\\rtf1 {\\b bold") << QString("bold");
    QTest::addRow("truncated in a control word") << QByteArray("{\\rtf1 x\\pa") << QString("x");
    QTest::addRow("truncated after a backslash") << QByteArray("{\\rtf1 x\\") << QString("x");
    QTest::addRow("truncated hex") << QByteArray("{\\rtf1 x\\'e") << QString("x");
    // Input that ends inside the font table yields no text at all.
    QTest::addRow("truncated in the font table") << QByteArray("{\\rtf1{\\fonttbl{\\f0 Ari") << QString("");
    // An escape with invalid hex digits leaves those digits as ordinary text.
    QTest::addRow("bad hex digits") << QByteArray("{\\rtf1 a\\'zzb}") << QString("azzb");
    QTest::addRow("huge font size") << QByteArray("{\\rtf1\\fs99999999999999999999 big}") << QString("big");
    QTest::addRow("negative font size") << QByteArray("{\\rtf1\\fs-2147483648 small}") << QString("small");
    QTest::addRow("huge unicode value") << QByteArray("{\\rtf1\\u99999999999 ?x}") << QString(QChar(0xFFFD)) + "x";
    // Of the 21 letters, only "qrstu" remains, so no more than 16 characters are skipped.
    QTest::addRow("huge skip count") << QByteArray("{\\rtf1\\uc2147483647\\u233 abcdefghijklmnopqrstu}")
                                     << QString::fromUtf8("é") + "qrstu";
    // A \bin length larger than the input consumes the rest, leaving only "a".
    QTest::addRow("huge binary length") << QByteArray("{\\rtf1 a\\bin99999999999 xyz}") << QString("a");
    // A negative \bin length skips no bytes, so "xyz" is kept after the delimiter.
    QTest::addRow("negative binary length") << QByteArray("{\\rtf1 a\\bin-5 xyz}") << QString("axyz");
    // Colour indices beyond the table, or negative, must neither crash the reader nor drop text.
    QTest::addRow("colour index out of range")
        << QByteArray("{\\rtf1{\\colortbl;\\red1;}\\cf999999 a\\cf-4 b}") << QString("ab");
    // 2147483648 does not fit in a 32-bit int, and \deff-1 names no font. \plain must still work
    // afterwards.
    QTest::addRow("font index out of range") << QByteArray("{\\rtf1\\f2147483648 a\\deff-1\\plain b}") << QString("ab");
    QTest::addRow("huge colour components")
        << QByteArray("{\\rtf1{\\colortbl;\\red99999\\green-7\\blue300;}\\cf1 a}") << QString("a");
    // -10179 + 65536 = 0xD83D, a high surrogate, and -8704 + 65536 = 0xDE00, a low surrogate.
    // Separated by letters, each is unpaired and becomes U+FFFD.
    QTest::addRow("lone surrogates") << QByteArray("{\\rtf1\\u-10179?a\\u-8704?b\\u-10179?}")
                                     << QString(QChar(0xFFFD)) + "a" + QChar(0xFFFD) + "b" + QChar(0xFFFD);
    // Closing braces after the document ends are ignored, and so is the "b" that follows them.
    QTest::addRow("stray closing braces") << QByteArray("{\\rtf1 a}}}}b") << QString("a");
    // A 100000-letter control word must be consumed without trouble, and the text after it is
    // kept.
    QTest::addRow("long control word") << QByteArray("{\\rtf1 \\") + QByteArray(100000, 'x') + " a}" << QString("a");
    QTest::addRow("long parameter") << QByteArray("{\\rtf1 \\fs") + QByteArray(100000, '9') + " a}" << QString("a");
    // Any text is accepted here; only the time limit and the round trip are checked.
    QTest::addRow("binary after the header")
        << QByteArray("{\\rtf1 ") + QByteArray("\x00\x01\x02\xff\xfe{}\\\x1b", 10) << QString();
    // 20000 fonts and 20000 colour entries, after which the last index of each is selected.
    QTest::addRow("many fonts and colours") << [] {
        QByteArray r = "{\\rtf1{\\fonttbl";
        for (int i = 0; i < 20000; ++i)
            r += "{\\f" + QByteArray::number(i) + " F" + QByteArray::number(i) + ";}";
        r += "}{\\colortbl;";
        for (int i = 0; i < 20000; ++i)
            r += "\\red1;";
        return r + "}\\f19999\\cf19999 z}";
    }() << QString("z");
    // 100000 NUL bytes, with each run of five replaced by "\par ", give 20000 paragraph marks.
    // That is 20000 newlines in the plain text.
    QTest::addRow("many paragraphs") << QByteArray("{\\rtf1 ") +
                                            QByteArray(20000 * 5, 0).replace(QByteArray(5, 0), "\\par ") + "}"
                                     << QString(20000, QChar('\n'));
}

void TestRtfReader::hostileInput()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QString, text);
    QTextDocument doc;
    QElapsedTimer timer;
    timer.start();
    // Each hostile row must still count as RTF.
    QVERIFY(rtf::LoadRichText(&doc, rtf));
    // The whole read must take under five seconds.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString("took %1 ms").arg(timer.elapsed())));
    if (!text.isNull())
        QCOMPARE(doc.toPlainText(), text);
    // Whatever was read can be written and read again.
    QTextDocument again;
    // The writer's output is re-read, and only its plain text has to match.
    rtf::LoadRichText(&again, rtf::WriteRtf(&doc));
    QCOMPARE(again.toPlainText(), doc.toPlainText());
}

void TestRtfReader::codePage()
{
    // 0x80 maps to the euro sign and 0x9F to Ÿ. 0x81 has no mapping, and 0xE9 is the same as in
    // Latin-1.
    QCOMPARE(rtf::Cp1252ToUnicode(0x80), QChar(0x20AC));
    QCOMPARE(rtf::Cp1252ToUnicode(0x9F), QChar(0x0178));
    QCOMPARE(rtf::Cp1252ToUnicode(0x81), QChar(0xFFFD));
    QCOMPARE(rtf::Cp1252ToUnicode(0xE9), QChar(0xE9));
    // Every byte with a mapping must come back as itself through UnicodeToCp1252.
    for (int b = 1; b < 256; ++b) {
        const QChar u = rtf::Cp1252ToUnicode(static_cast<unsigned char>(b));
        if (u == QChar(0xFFFD))
            continue;
        QCOMPARE(int(rtf::UnicodeToCp1252(u)), b);
    }
    // A character with no Windows-1252 byte gives 0.
    QCOMPARE(int(rtf::UnicodeToCp1252(QChar(0x3B1))), 0);
}

void TestRtfReader::roundTripKeepsFormatting_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addRow("WordPad") << dataFile("wordpad.rtf");
    QTest::addRow("Word") << dataFile("word.rtf");
    QTest::addRow("rich edit") << dataFile("richedit.rtf");
    QTest::addRow("TextEdit") << dataFile("textedit.rtf");
    QTest::addRow("highlight and escapes")
        << QByteArray("{\\rtf1{\\fonttbl{\\f0 Courier New;}{\\f1 Sch\\'f6n;}}{\\colortbl;\\red255\\green255\\blue0;"
                      "\\red0\\green128\\blue0;}\\f0 \\highlight1 marked\\highlight0  {\\f1\\cf2 gr\\'fcn \\{\\}\\\\}"
                      "\\par\\qj\\li300\\ri200\\sb100\\sa50 \\u1488?\\u-10179?\\u-8704?\\tab\\line end}");
}

void TestRtfReader::roundTripKeepsFormatting()
{
    QFETCH(QByteArray, source);
    QTextDocument first;
    rtf::LoadRichText(&first, source);
    const QByteArray written = rtf::WriteRtf(&first);
    // The writer's own output must pass the RTF check.
    QVERIFY(rtf::LooksLikeRtf(written));
    QTextDocument second;
    QVERIFY(rtf::LoadRichText(&second, written));
    // Per-fragment formats and texts must match after the round trip.
    QCOMPARE(describe(second), describe(first));
    QCOMPARE(blockTexts(second), blockTexts(first));
    // lastBlock().previous() is the final real paragraph, before the trailing empty block; it
    // carries the margins set in the last row.
    const QTextBlockFormat a = first.lastBlock().previous().blockFormat();
    const QTextBlockFormat b = second.lastBlock().previous().blockFormat();
    QCOMPARE(b.leftMargin(), a.leftMargin());
    QCOMPARE(b.rightMargin(), a.rightMargin());
    QCOMPARE(b.textIndent(), a.textIndent());
    QCOMPARE(b.topMargin(), a.topMargin());
    QCOMPARE(b.bottomMargin(), a.bottomMargin());
    // The writer's output is plain 7-bit text.
    for (const char c : written)
        QVERIFY(static_cast<unsigned char>(c) < 0x80);
}

// The text is "one two three", "four" and "five". Position 4 is at "two", 13 is the first
// paragraph mark and 18 is the second.
void TestRtfReader::selectionOnly()
{
    QTextDocument doc;
    rtf::LoadRichText(&doc, "{\\rtf1 one {\\b two} three\\par four\\par five}");
    QTextCursor c(&doc);
    c.setPosition(4);
    c.setPosition(18, QTextCursor::KeepAnchor); // "two three" + mark + "four"
    QTextDocument out;
    QTextCursor at(&out);
    // Writing from a cursor exports only its selection.
    rtf::InsertRtf(at, rtf::WriteRtf(c));
    QCOMPARE(blockTexts(out), (QStringList{"two three", "four"}));
    QCOMPARE(formatAt(out, "two").fontWeight(), int(QFont::Bold));
    QCOMPARE(formatAt(out, " three").fontWeight(), int(QFont::Normal));

    // A selection that ends just after a paragraph mark carries it.
    c.setPosition(14);
    // The range 14..19 covers "four" and the mark at 18.
    c.setPosition(19, QTextCursor::KeepAnchor); // "four" + mark
    QTextDocument out2;
    QTextCursor at2(&out2);
    at2.insertText("x");
    rtf::InsertRtf(at2, rtf::WriteRtf(c));
    at2.insertText("y");
    // The carried mark splits the target, so "x" joins "four" and the later "y" starts a new
    // block.
    QCOMPARE(blockTexts(out2), (QStringList{"xfour", "y"}));

    // A cursor with no selection must write RTF that loads as an empty document.
    QTextCursor none(&doc);
    QTextDocument empty;
    rtf::LoadRichText(&empty, rtf::WriteRtf(none));
    QVERIFY(empty.isEmpty());
}

// Mutations of the test files must never crash, hang or take long; each
// input gets a time limit. The seed is fixed so a failure repeats.
void TestRtfReader::seededMutations()
{
    const QList<QByteArray> seeds = {dataFile("wordpad.rtf"), dataFile("word.rtf"), dataFile("richedit.rtf")};
    static const QByteArray tokens[] = {"{",           "}",   "\\",    "\\'",       "\\u-",       "\\uc9",
                                        "\\bin",       "\\*", "\\par", "\\fonttbl", "\\colortbl", "\\pict",
                                        "99999999999", ";",   "\\f",   "\\'ff"};
    // With this seed, the same mutations happen on every run.
    QRandomGenerator rng(20261213);
    QElapsedTimer total;
    total.start();
    int runs = 0;
    // The loop stops after 3000 inputs or 20 seconds, whichever comes first.
    for (; runs < 3000 && total.elapsed() < 20000; ++runs) {
        QByteArray input = seeds.at(rng.bounded(seeds.size()));
        const int edits = 1 + rng.bounded(8);
        // Editing stops once the input is empty, because QRandomGenerator::bounded needs a
        // positive bound.
        for (int e = 0; e < edits && !input.isEmpty(); ++e) {
            const int pos = rng.bounded(int(input.size()));
            // Each edit either overwrites a random byte, deletes up to 15 bytes, inserts an RTF
            // token, or truncates the input.
            switch (rng.bounded(4)) {
            case 0: input[pos] = static_cast<char>(rng.bounded(256)); break;
            case 1: input.remove(pos, rng.bounded(16)); break;
            case 2: input.insert(pos, tokens[rng.bounded(int(std::size(tokens)))]); break;
            case 3: input.truncate(pos); break;
            }
        }
        QTextDocument doc;
        QElapsedTimer one;
        one.start();
        rtf::LoadRichText(&doc, input);
        QTextDocument again;
        rtf::LoadRichText(&again, rtf::WriteRtf(&doc));
        // The failing input is printed as Base64 so that it can be replayed.
        QVERIFY2(one.elapsed() < 2000, input.toBase64().constData());
        QCOMPARE(again.toPlainText(), doc.toPlainText());
    }
    // At least 100 inputs must run, so a slow reader cannot pass by running only a few.
    QVERIFY(runs > 100);
}

QTEST_MAIN(TestRtfReader)
#include "tst_rtfreader.moc"
