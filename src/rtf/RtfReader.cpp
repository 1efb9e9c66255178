/*
 * Parses rich text into a QTextDocument through a cursor, and converts single bytes to and from
 * Unicode through the kCp1252High table. Reader walks the bytes once. Braces push and pop a stack
 * of group states. Control words change the top group's character and paragraph state, or switch
 * the group to a font table, a colour table or a skipped destination. Text gathers in a run that
 * is inserted in one go whenever the character state changes, a paragraph ends or the last text
 * group closes. The tables fill m_fonts and m_colors, which later runs look up by index. Fixed
 * limits bound nesting, table sizes, skip counts, sizes and indents. LoadRichText chooses between
 * this parser and a plain-text path.
 */
#include "RtfReader.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QStringDecoder>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace rtf {

namespace {

// Only bytes 0x80 to 0x9F are looked up here, at index byte minus 0x80. UnicodeToCp1252 turns
// U+FFFD into 0 before it searches, so the U+FFFD entries never map back to their bytes.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// Limits that keep hostile input harmless; real documents stay far below.
constexpr int kMaxDepth = 200;         // nested groups kept; deeper content is skipped
constexpr int kMaxTableEntries = 4096; // fonts and colours
constexpr int kMaxFontNameLength = 128;
constexpr int kMaxControlWordLength = 32;
constexpr int kMaxUnicodeSkip = 16;     // \ucN
constexpr int kMinHalfPoints = 2;       // 1 pt
constexpr int kMaxHalfPoints = 800;     // 400 pt
constexpr int kMaxIndentTwips = 31680;  // 22 inches
// Twips divide by 15 to give pixels, so a 720-twip tab is 48 pixels.
constexpr double kTwipsPerPixel = 15.0; // 1440 twips an inch, 96 pixels an inch
constexpr int kDefaultTabTwips = 720;   // rich text's tab stops: every half inch

// Where a group's plain bytes go: into the document, nowhere, or into the font or colour table
// being read.
enum class Destination { Text, Skip, FontTable, ColorTable };

// Character properties a group inherits from its parent. Equality decides whether a character can
// join the current run.
struct CharState {
    int font = -1; // -1: the destination's own font
    // Half points, so 24 is 12 pt.
    int halfPoints = 24;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    int foreground = 0; // colour table index, 0 = automatic
    int background = 0;

    bool operator==(const CharState&) const = default;
};

// Paragraph properties in twips, merged into the block that a run or paragraph mark lands in.
struct ParaState {
    Qt::Alignment alignment = Qt::AlignLeft;
    int leftTwips = 0;
    int rightTwips = 0;
    int firstTwips = 0;
    int beforeTwips = 0;
    int afterTwips = 0;

    bool operator==(const ParaState&) const = default;
};

// Copied whole when a group opens and dropped when it closes, which is how braces scope
// formatting.
struct GroupState {
    CharState chr;
    ParaState para;
    int unicodeSkip = 1;
    Destination destination = Destination::Text;
};

// A Reader is used once. It holds references to the cursor and the data, so both must outlive
// run(). The members below the stack are shared across the whole document: the tables, the pending
// run and a high surrogate waiting for its pair.
class Reader {
public:
    Reader(QTextCursor& cursor, const QByteArray& data) : m_cursor(cursor), m_data(data), m_end(data.size()) {}

    void run();

private:
    // Input
    bool atEnd() const { return m_pos >= m_end; }
    // Callers check atEnd first; the cast keeps bytes above 0x7F from comparing as negative.
    unsigned char peek() const { return static_cast<unsigned char>(m_data.at(m_pos)); }

    void openGroup();
    bool closeGroup(); // false when the outermost group has ended
    void controlWord(const QByteArray& word, bool hasParam, int param);
    using TextWord = void (*)(Reader& r, GroupState& g, bool has, int value);
    static QHash<QByteArray, TextWord> textWords();
    void controlSymbol(unsigned char symbol);
    void hexByte();
    void skipBinary(int count);

    // Output
    GroupState& state() { return m_stack.back(); }
    // Text counts only inside at least one group, outside skipped groups, and in a text
    // destination; the bottom stack entry stands for outside every group.
    bool inText() const
    {
        return m_skipDepth == 0 && m_stack.size() > 1 && m_stack.back().destination == Destination::Text;
    }
    void emitChar(QChar ch);
    void emitByte(unsigned char byte);
    void emitUnicode(int value);
    void paragraph();
    void flush();
    QTextCharFormat charFormat(const CharState& chr) const;
    QTextBlockFormat blockFormat(const ParaState& para) const;
    void applyBlockFormat();

    // Tables
    void tableText(unsigned char byte);
    void commitFont();

    QTextCursor& m_cursor;
    const QByteArray& m_data;
    qsizetype m_pos = 0;
    const qsizetype m_end;

    // The bottom entry is the state outside every group and is never popped.
    std::vector<GroupState> m_stack;
    int m_skipDepth = 0;   // groups below a skipped or too deep one
    int m_pendingSkip = 0; // characters still to skip after \u

    int m_defaultFont = -1;
    QHash<int, QString> m_fonts;
    int m_fontNumber = 0;
    int m_fontCharset = 0;
    QHash<int, int> m_symbolFonts; // font number -> which symbol font (see symbolChar)
    QByteArray m_fontName;
    QList<QColor> m_colors; // as listed; an entry without components is "automatic"
    bool m_colorSeen = false;
    // Components of the colour entry being read, reset at each semicolon.
    int m_red = 0, m_green = 0, m_blue = 0;

    // Characters waiting to be inserted in m_runState's format, with one insertText for each run.
    QString m_run;
    CharState m_runState;
    char16_t m_highSurrogate = 0;
};

// Reads a signed decimal parameter, saturating instead of overflowing.
bool readParameter(const QByteArray& data, qsizetype& pos, qsizetype end, int& value)
{
    // A minus counts only when a digit follows. So "\f-" has no parameter, and its '-' is then
    // read as text.
    bool negative = false;
    if (pos < end && data.at(pos) == '-' && pos + 1 < end && data.at(pos + 1) >= '0' && data.at(pos + 1) <= '9') {
        negative = true;
        ++pos;
    }
    if (pos >= end || data.at(pos) < '0' || data.at(pos) > '9')
        return false;
    std::int64_t v = 0;
    while (pos < end && data.at(pos) >= '0' && data.at(pos) <= '9') {
        // Digits stop accumulating once v reaches 2^32 but are still consumed, so v cannot
        // overflow. For example, "\fs99999999999" yields INT32_MAX, which the fs handler then
        // clamps.
        if (v < 0x100000000LL)
            v = v * 10 + (data.at(pos) - '0');
        ++pos;
    }
    if (negative)
        v = -v;
    value = static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    return true;
}

// Characters that are never text of a document: control characters other
// than the tab (C0, DEL, C1) and U+FFFC, which the document keeps for
// embedded objects. The first are dropped, U+FFFC shows as U+FFFD.
QChar textChar(QChar ch, bool& keep)
{
    // The tab passes; other code points below 0x20, 0x7F and 0x80 to 0x9F are dropped, while
    // U+2028 from \line passes.
    const char16_t u = ch.unicode();
    keep = u == '\t' || (u >= 0x20 && u != 0x7F && !(u >= 0x80 && u < 0xA0));
    return u == QChar::ObjectReplacementCharacter ? QChar(QChar::ReplacementCharacter) : ch;
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void Reader::run()
{
    // Reserving the depth limit plus the bottom entry means push_back never reallocates, so the
    // GroupState reference held in controlWord stays valid.
    m_stack.reserve(kMaxDepth + 1);
    m_stack.push_back(GroupState{}); // outside every group: nothing there is text
    // The run starts with the outer character state, so the first comparison in emitChar sees a
    // defined value.
    m_runState = state().chr;

    while (!atEnd()) {
        const unsigned char c = peek();
        if (c == '{') {
            ++m_pos;
            m_pendingSkip = 0;
            openGroup();
        } else if (c == '}') {
            ++m_pos;
            m_pendingSkip = 0;
            // Closing the outermost group, or a stray brace at the bottom level, ends parsing; any
            // bytes after it are ignored.
            if (!closeGroup())
                break;
        } else if (c == '\\') {
            ++m_pos;
            // A backslash as the very last byte is dropped.
            if (atEnd())
                break;
            const char next = m_data.at(m_pos);
            if (isLetter(next)) {
                const qsizetype start = m_pos;
                while (!atEnd() && isLetter(m_data.at(m_pos)))
                    ++m_pos;
                // Only the first 32 letters are kept, but every letter is consumed, so a long word
                // still ends where its letters end.
                const QByteArray word = m_data.mid(start, std::min<qsizetype>(m_pos - start, kMaxControlWordLength));
                int param = 0;
                const bool hasParam = readParameter(m_data, m_pos, m_end, param);
                // One space after a control word is its delimiter, not text.
                if (!atEnd() && m_data.at(m_pos) == ' ')
                    ++m_pos;
                // \bin is tested before the pending skip, so its payload is always jumped over and
                // it does not use up a skipped character.
                if (word == "bin") {
                    // Binary data is never text, not even a character skipped after \u.
                    skipBinary(hasParam ? param : 0);
                } else if (m_pendingSkip > 0) {
                    --m_pendingSkip;
                } else {
                    controlWord(word, hasParam, param);
                }
            } else if (next == '\'') {
                ++m_pos;
                hexByte();
            } else {
                ++m_pos;
                if (m_pendingSkip > 0 && next != '\r' && next != '\n')
                    --m_pendingSkip;
                else
                    controlSymbol(static_cast<unsigned char>(next));
            }
        } else {
            ++m_pos;
            if (c == '\r' || c == '\n')
                continue;
            if (m_pendingSkip > 0) {
                --m_pendingSkip;
                continue;
            }
            if (m_skipDepth > 0)
                continue;
            switch (state().destination) {
            case Destination::Text: emitByte(c); break;
            case Destination::FontTable:
            case Destination::ColorTable: tableText(c); break;
            case Destination::Skip: break;
            }
        }
    }
    // Text left at the end of the data is still inserted, even if its groups never closed.
    flush();
    if (m_highSurrogate) {
        m_highSurrogate = 0;
        m_run.append(QChar(QChar::ReplacementCharacter));
        flush();
    }
}

void Reader::openGroup()
{
    // Inside a skipped group or past the depth limit, groups are only counted, not pushed;
    // closeGroup counts them back down first.
    if (m_skipDepth > 0 || static_cast<int>(m_stack.size()) > kMaxDepth) {
        ++m_skipDepth;
        return;
    }
    if (state().destination == Destination::FontTable)
        commitFont(); // fonts written without their own group end at the next one
    // The child starts with a copy of its parent's state.
    m_stack.push_back(m_stack.back());
}

bool Reader::closeGroup()
{
    if (m_skipDepth > 0) {
        --m_skipDepth;
        return true;
    }
    if (m_stack.size() <= 1)
        return false; // a stray closing brace: the document is over
    if (state().destination == Destination::FontTable)
        commitFont();
    // The run is flushed only when the enclosing state is no longer text, as at the close of the
    // document group. Within text, a format change is caught by the state comparison in emitChar
    // instead.
    const bool wasText = inText();
    m_stack.pop_back();
    if (wasText && !inText())
        flush();
    // Returns false once back at the bottom entry, so the document's final brace stops run().
    return m_stack.size() > 1;
}

void Reader::skipBinary(int count)
{
    // Clamped to the bytes that remain; a negative count skips nothing.
    const qsizetype n = std::clamp<qsizetype>(count, 0, m_end - m_pos);
    m_pos += n;
}

void Reader::hexByte()
{
    // Two hex digits; an escape cut short by the end of the data is dropped.
    int value = -1;
    // Both digits are read without advancing; only a valid pair consumes two bytes.
    const int hi = m_pos < m_end ? hexValue(m_data.at(m_pos)) : -1;
    const int lo = m_pos + 1 < m_end ? hexValue(m_data.at(m_pos + 1)) : -1;
    if (hi >= 0 && lo >= 0) {
        value = hi * 16 + lo;
        m_pos += 2;
    } else if (hi >= 0 && m_pos + 1 >= m_end) {
        ++m_pos;
    }
    if (m_pendingSkip > 0) {
        --m_pendingSkip;
        return;
    }
    if (value < 0 || m_skipDepth > 0)
        return;
    switch (state().destination) {
    case Destination::Text: emitByte(static_cast<unsigned char>(value)); break;
    // Font names may carry escaped bytes; the colour table has no text to take them.
    case Destination::FontTable: tableText(static_cast<unsigned char>(value)); break;
    case Destination::ColorTable:
    case Destination::Skip: break;
    }
}

void Reader::controlSymbol(unsigned char symbol)
{
    if (symbol == '*') {
        // An unknown (ignorable) destination: every \* group is skipped here.
        if (m_skipDepth == 0 && m_stack.size() > 1) {
            if (inText())
                flush();
            // The destination switches for the rest of the current group. At the bottom level,
            // with no group open, \* does nothing.
            state().destination = Destination::Skip;
        }
        return;
    }
    // Outside text, escaped braces and backslashes matter only as characters of a font name; every
    // other symbol is ignored.
    if (m_skipDepth > 0 || state().destination != Destination::Text) {
        if ((symbol == '\\' || symbol == '{' || symbol == '}') && m_skipDepth == 0 &&
            state().destination == Destination::FontTable)
            tableText(symbol);
        return;
    }
    switch (symbol) {
    case '\\':
    case '{':
    case '}': emitChar(QLatin1Char(static_cast<char>(symbol))); break;
    case '~': emitChar(QChar(QChar::Nbsp)); break;
    case '_': emitChar(QChar(0x2011)); break;
    case '-': emitChar(QChar(QChar::SoftHyphen)); break;
    // A backslash before a line break acts as \par.
    case '\r':
    case '\n': paragraph(); break;
    case '\t': emitChar(QLatin1Char('\t')); break;
    default: break;
    }
}

// What each control word does to the text or to the group's character and
// paragraph state, in a text destination.
QHash<QByteArray, Reader::TextWord> Reader::textWords()
{
    // Built once and cached in a static in controlWord. Each handler gets the top group's state
    // and whether a parameter was written.
    return {
        {"par", [](Reader& r, GroupState&, bool, int) { r.paragraph(); }},
        {"sect", [](Reader& r, GroupState&, bool, int) { r.paragraph(); }},
        {"page", [](Reader& r, GroupState&, bool, int) { r.paragraph(); }},
        {"row", [](Reader& r, GroupState&, bool, int) { r.paragraph(); }},
        {"line", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(QChar::LineSeparator)); }},
        {"tab", [](Reader& r, GroupState&, bool, int) { r.emitChar(QLatin1Char('\t')); }},
        {"cell", [](Reader& r, GroupState&, bool, int) { r.emitChar(QLatin1Char('\t')); }},
        {"u",
         [](Reader& r, GroupState& g, bool has, int value) {
             if (has)
                 r.emitUnicode(value);
             r.m_pendingSkip = g.unicodeSkip;
         }},
        {"uc", [](Reader&, GroupState& g, bool has,
                  int value) { g.unicodeSkip = std::clamp(has ? value : 1, 0, kMaxUnicodeSkip); }},
        {"deff", [](Reader& r, GroupState&, bool, int value) { r.m_defaultFont = value; }},
        {"plain",
         [](Reader& r, GroupState& g, bool, int) {
             g.chr = CharState{};
             // \plain resets to the defaults but keeps the document's default font from \deff.
             g.chr.font = r.m_defaultFont;
         }},
        {"pard", [](Reader&, GroupState& g, bool, int) { g.para = ParaState{}; }},
        {"f", [](Reader&, GroupState& g, bool, int value) { g.chr.font = value; }},
        {"fs", [](Reader&, GroupState& g, bool has,
                  int value) { g.chr.halfPoints = std::clamp(has ? value : 24, kMinHalfPoints, kMaxHalfPoints); }},
        {"b", [](Reader&, GroupState& g, bool has, int value) { g.chr.bold = !has || value != 0; }},
        {"i", [](Reader&, GroupState& g, bool has, int value) { g.chr.italic = !has || value != 0; }},
        {"strike", [](Reader&, GroupState& g, bool has, int value) { g.chr.strike = !has || value != 0; }},
        {"striked", [](Reader&, GroupState& g, bool has, int value) { g.chr.strike = !has || value != 0; }},
        {"ulnone", [](Reader&, GroupState& g, bool, int) { g.chr.underline = false; }},
        {"cf", [](Reader&, GroupState& g, bool, int value) { g.chr.foreground = std::max(value, 0); }},
        {"highlight", [](Reader&, GroupState& g, bool, int value) { g.chr.background = std::max(value, 0); }},
        {"cb", [](Reader&, GroupState& g, bool, int value) { g.chr.background = std::max(value, 0); }},
        {"chcbpat", [](Reader&, GroupState& g, bool, int value) { g.chr.background = std::max(value, 0); }},
        {"ql", [](Reader&, GroupState& g, bool, int) { g.para.alignment = Qt::AlignLeft; }},
        {"qr", [](Reader&, GroupState& g, bool, int) { g.para.alignment = Qt::AlignRight; }},
        {"qc", [](Reader&, GroupState& g, bool, int) { g.para.alignment = Qt::AlignHCenter; }},
        {"qj", [](Reader&, GroupState& g, bool, int) { g.para.alignment = Qt::AlignJustify; }},
        {"li", [](Reader&, GroupState& g, bool,
                  int value) { g.para.leftTwips = std::clamp(value, -kMaxIndentTwips, kMaxIndentTwips); }},
        {"ri", [](Reader&, GroupState& g, bool,
                  int value) { g.para.rightTwips = std::clamp(value, -kMaxIndentTwips, kMaxIndentTwips); }},
        {"fi", [](Reader&, GroupState& g, bool,
                  int value) { g.para.firstTwips = std::clamp(value, -kMaxIndentTwips, kMaxIndentTwips); }},
        {"sb",
         [](Reader&, GroupState& g, bool, int value) { g.para.beforeTwips = std::clamp(value, 0, kMaxIndentTwips); }},
        {"sa",
         [](Reader&, GroupState& g, bool, int value) { g.para.afterTwips = std::clamp(value, 0, kMaxIndentTwips); }},
        {"emdash", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x2014)); }},
        {"endash", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x2013)); }},
        {"emspace", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x2003)); }},
        {"enspace", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x2002)); }},
        {"bullet", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x2022)); }},
        {"lquote", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x2018)); }},
        {"rquote", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x2019)); }},
        {"ldblquote", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x201C)); }},
        {"rdblquote", [](Reader& r, GroupState&, bool, int) { r.emitChar(QChar(0x201D)); }},
    };
}

void Reader::controlWord(const QByteArray& word, bool hasParam, int param)
{
    // Inside a skipped group every control word is ignored, including destination words.
    if (m_skipDepth > 0)
        return;
    GroupState& s = state();
    if (s.destination == Destination::Skip)
        return;

    // Destinations: the tables, and groups whose content is never text.
    static const QList<QByteArray> skipped = {
        "info",
        "stylesheet",
        "header",
        "headerl",
        "headerr",
        "headerf",
        "footer",
        "footerl",
        "footerr",
        "footerf",
        "footnote",
        "annotation",
        "pict",
        "object",
        "objdata",
        "fldinst",
        "listtable",
        "listoverridetable",
        "revtbl",
        "rsidtbl",
        "xmlnstbl",
        "themedata",
        "colorschememapping",
        "latentstyles",
        "datastore",
        "nonshppict",
        "pn",
        "txe",
        "xe",
        "tc",
        "private",
        "atnid",
        "atnauthor",
        "generator",
        "filetbl",
        "pgdsctbl",
        "mmathPr",
        "author",
        "operator",
        "title",
        "subject",
        "keywords",
        "comment",
        "doccomm",
        "template",
        "bkmkstart",
        "bkmkend",
        "shpinst",
        "sp",
        "sn",
        "sv",
        "fchars",
        "lchars",
    };
    // Destination words are handled before per-table handling, so they also switch a group that is
    // already a table.
    if (word == "fonttbl") {
        // Text gathered so far is inserted before the destination changes.
        if (s.destination == Destination::Text)
            flush();
        s.destination = Destination::FontTable;
        m_fontName.clear();
        return;
    }
    if (word == "colortbl") {
        if (s.destination == Destination::Text)
            flush();
        s.destination = Destination::ColorTable;
        m_colorSeen = false;
        return;
    }
    if (skipped.contains(word)) {
        // With no group open nothing switches, matching \* in controlSymbol.
        if (m_stack.size() > 1) {
            if (s.destination == Destination::Text)
                flush();
            s.destination = Destination::Skip;
        }
        return;
    }

    if (s.destination == Destination::FontTable) {
        // \f inside the font table starts a new entry and commits the name read for the previous
        // one. \fcharset is kept to recognise symbol fonts.
        if (word == "f") {
            commitFont();
            m_fontNumber = param;
            m_fontCharset = 0;
        } else if (word == "fcharset") {
            m_fontCharset = param;
        }
        return;
    }
    if (s.destination == Destination::ColorTable) {
        // Components outside 0 to 255 are clamped, and any component word marks the entry as
        // explicit.
        const int component = std::clamp(param, 0, 255);
        if (word == "red") {
            m_red = component;
            m_colorSeen = true;
        } else if (word == "green") {
            m_green = component;
            m_colorSeen = true;
        } else if (word == "blue") {
            m_blue = component;
            m_colorSeen = true;
        }
        return;
    }

    // Text: the table above, and the underline styles ("ul..." but "ulc",
    // the underline colour), which underline.
    static const QHash<QByteArray, TextWord> words = textWords();
    // Words that are neither in the table nor in the ul family are ignored.
    if (const auto action = words.constFind(word); action != words.cend())
        (*action)(*this, s, hasParam, param);
    else if (word.startsWith("ul") && word != "ulc")
        s.chr.underline = !hasParam || param != 0;
}

void Reader::tableText(unsigned char byte)
{
    if (state().destination == Destination::ColorTable) {
        // A semicolon ends an entry: "\red255;" is explicit, while ";" alone appends an invalid
        // QColor, which charFormat treats as automatic.
        if (byte == ';') {
            // Past 4096 entries further colours are dropped, so higher indices fall back to
            // automatic.
            if (m_colors.size() < kMaxTableEntries)
                m_colors.append(m_colorSeen ? QColor(m_red, m_green, m_blue) : QColor());
            m_colorSeen = false;
            m_red = m_green = m_blue = 0;
        }
        return;
    }
    // A semicolon ends the current font's name.
    if (byte == ';') {
        commitFont();
        return;
    }
    // Longer names are cut at 128 bytes.
    if (m_fontName.size() < kMaxFontNameLength)
        m_fontName.append(static_cast<char>(byte));
}

void Reader::commitFont()
{
    // The name is trimmed, and an empty one commits nothing, so repeated commits from openGroup,
    // closeGroup and ';' add no entries.
    const QByteArray name = m_fontName.trimmed();
    m_fontName.clear();
    if (name.isEmpty())
        return;
    // Once the table is full, only existing font numbers can be redefined.
    if (m_fonts.size() >= kMaxTableEntries && !m_fonts.contains(m_fontNumber))
        return;
    QString family;
    // Each name byte maps to one character through Cp1252ToUnicode; escaped bytes arrive here as
    // single bytes through tableText.
    for (const char c : name)
        family.append(Cp1252ToUnicode(static_cast<unsigned char>(c)));
    m_fonts.insert(m_fontNumber, family);
    // Symbol fonts (character set 2) draw bullets at their own code points.
    const int symbolFont = m_fontCharset != 2                                                   ? 0
                           : family.compare(QLatin1String("Symbol"), Qt::CaseInsensitive) == 0  ? 1
                           : family.startsWith(QLatin1String("Wingdings"), Qt::CaseInsensitive) ? 2
                                                                                                : 0;
    if (symbolFont)
        m_symbolFonts.insert(m_fontNumber, symbolFont);
    else
        m_symbolFonts.remove(m_fontNumber);
}

void Reader::emitByte(unsigned char byte)
{
    // The list bullets of WordPad and Word, written in Symbol or Wingdings,
    // become their Unicode characters so that any font shows them.
    if (const int symbolFont = m_symbolFonts.value(state().chr.font)) {
        static constexpr struct {
            int font;
            unsigned char byte;
            char16_t unicode;
        } bullets[] = {{1, 0xB7, 0x2022}, {2, 0x6E, 0x25A0}, {2, 0x71, 0x2751}, {2, 0x76, 0x2756},
                       {2, 0xA7, 0x25AA}, {2, 0xD8, 0x27A2}, {2, 0xFC, 0x2713}};
        for (const auto& b : bullets) {
            if (b.font == symbolFont && b.byte == byte) {
                emitChar(QChar(b.unicode));
                return;
            }
        }
    }
    emitChar(Cp1252ToUnicode(byte));
}

void Reader::emitUnicode(int value)
{
    // \u takes a signed 16-bit value; negative ones stand for 32768 and up.
    int v = value;
    if (v < 0)
        v += 65536;
    // Values still outside 16 bits, below -32768 or above 65535, become U+FFFD.
    if (v < 0 || v > 0xFFFF)
        v = QChar::ReplacementCharacter;
    const auto unit = static_cast<char16_t>(v);
    if (QChar::isHighSurrogate(unit)) {
        // Two high surrogates in a row: the first becomes U+FFFD.
        if (m_highSurrogate)
            emitChar(QChar(QChar::ReplacementCharacter));
        m_highSurrogate = unit;
        return;
    }
    if (QChar::isLowSurrogate(unit)) {
        const char16_t high = m_highSurrogate;
        m_highSurrogate = 0;
        // A low surrogate with no high half before it becomes U+FFFD.
        if (!high) {
            emitChar(QChar(QChar::ReplacementCharacter));
            return;
        }
        // The pair bypasses emitChar, whose per-character filter would see only half of it, so the
        // run handling is repeated here.
        if (!inText())
            return;
        if (!m_run.isEmpty() && !(state().chr == m_runState))
            flush();
        if (m_run.isEmpty())
            m_runState = state().chr;
        m_run.append(QChar(high));
        m_run.append(QChar(unit));
        return;
    }
    emitChar(QChar(unit));
}

void Reader::emitChar(QChar input)
{
    bool keep = false;
    const QChar ch = textChar(input, keep);
    if (!keep || !inText())
        return;
    // Cleared before the recursive call, so that call does not come back here.
    if (m_highSurrogate) {
        m_highSurrogate = 0;
        emitChar(QChar(QChar::ReplacementCharacter));
    }
    // A change in character state ends the run. For example, "a{\b b}c" gives three insertions:
    // plain, bold, plain.
    if (!m_run.isEmpty() && !(state().chr == m_runState))
        flush();
    if (m_run.isEmpty())
        m_runState = state().chr;
    m_run.append(ch);
}

void Reader::paragraph()
{
    // Paragraph marks outside text are ignored.
    if (!inText())
        return;
    if (m_highSurrogate) {
        m_highSurrogate = 0;
        emitChar(QChar(QChar::ReplacementCharacter));
    }
    flush();
    // The finished block takes the current paragraph state, and the new block starts with the same
    // format, which later flushes merge over.
    applyBlockFormat();
    m_cursor.insertBlock(blockFormat(state().para), charFormat(state().chr));
}

void Reader::flush()
{
    if (m_run.isEmpty())
        return;
    // Each flush merges the current paragraph state into the whole block, so paragraph words
    // written partway through a paragraph still apply to all of it.
    applyBlockFormat();
    m_cursor.insertText(m_run, charFormat(m_runState));
    m_run.clear();
}

void Reader::applyBlockFormat()
{
    m_cursor.mergeBlockFormat(blockFormat(state().para));
}

QTextBlockFormat Reader::blockFormat(const ParaState& para) const
{
    QTextBlockFormat f;
    f.setAlignment(para.alignment);
    // Twips to pixels: \li720 gives a 48-pixel left margin.
    f.setLeftMargin(para.leftTwips / kTwipsPerPixel);
    f.setRightMargin(para.rightTwips / kTwipsPerPixel);
    f.setTextIndent(para.firstTwips / kTwipsPerPixel);
    // A hanging indent has a tab stop at the left indent, where the text of
    // a bulleted or numbered paragraph starts; tab stops count from the start
    // of the line.
    if (para.firstTwips < 0 && para.leftTwips + para.firstTwips >= 0)
        f.setTabPositions({QTextOption::Tab(-para.firstTwips / kTwipsPerPixel, QTextOption::LeftTab)});
    f.setTopMargin(para.beforeTwips / kTwipsPerPixel);
    f.setBottomMargin(para.afterTwips / kTwipsPerPixel);
    return f;
}

QTextCharFormat Reader::charFormat(const CharState& chr) const
{
    QTextCharFormat f;
    // Unknown font numbers, including -1, leave the family to the destination document.
    const auto font = m_fonts.constFind(chr.font);
    if (font != m_fonts.constEnd())
        f.setFontFamilies(QStringList{*font});
    // Half points to points: 21 gives 10.5 pt.
    f.setFontPointSize(chr.halfPoints / 2.0);
    f.setFontWeight(chr.bold ? QFont::Bold : QFont::Normal);
    f.setFontItalic(chr.italic);
    f.setFontUnderline(chr.underline);
    f.setFontStrikeOut(chr.strike);
    // Index 0, out-of-range indices and entries without components stay automatic, so no colour is
    // set.
    if (chr.foreground > 0 && chr.foreground < m_colors.size() && m_colors.at(chr.foreground).isValid())
        f.setForeground(m_colors.at(chr.foreground));
    if (chr.background > 0 && chr.background < m_colors.size() && m_colors.at(chr.background).isValid())
        f.setBackground(m_colors.at(chr.background));
    return f;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

QChar Cp1252ToUnicode(unsigned char Byte)
{
    // Only 0x80 to 0x9F go through the table; every other byte equals its code point.
    if (Byte >= 0x80 && Byte < 0xA0)
        return QChar(kCp1252High[Byte - 0x80]);
    return QChar(static_cast<char16_t>(Byte));
}

unsigned char UnicodeToCp1252(QChar Ch)
{
    const char16_t u = Ch.unicode();
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
        return static_cast<unsigned char>(u);
    // U+FFFD, and any character the table lacks, give 0.
    if (u == 0xFFFD)
        return 0;
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == u)
            return static_cast<unsigned char>(0x80 + i);
    }
    return 0;
}

bool LooksLikeRtf(const QByteArray& Bytes)
{
    qsizetype i = 0;
    // A UTF-8 byte order mark and leading whitespace may come before the "{\rtf" signature; fewer
    // than five bytes after them fail the test.
    if (Bytes.startsWith("\xEF\xBB\xBF"))
        i = 3;
    while (i < Bytes.size() && isBlank(Bytes.at(i)))
        ++i;
    return Bytes.mid(i, 5) == "{\\rtf";
}

// Inserts at the cursor's position, and the cursor ends after the inserted text.
void InsertRtf(QTextCursor& Cursor, const QByteArray& Rtf)
{
    Reader reader(Cursor, Rtf);
    reader.run();
}

void InsertPlainText(QTextCursor& Cursor, const QByteArray& Bytes)
{
    QString text;
    {
        // All bytes are decoded at once, and any invalid UTF-8 sequence makes the whole text fall
        // back to the byte mapping.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8.decode(Bytes);
        if (utf8.hasError()) {
            text.clear();
            text.reserve(Bytes.size());
            for (const char c : Bytes)
                text.append(Cp1252ToUnicode(static_cast<unsigned char>(c)));
        }
    }
    // A leading byte order mark is dropped.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // CR LF and a lone CR each become one LF, so "a\r\nb\rc" gives three lines.
        if (c == QLatin1Char('\r')) {
            clean.append(QLatin1Char('\n'));
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (c == QLatin1Char('\n')) {
            clean.append(c);
        } else {
            // Other characters pass the same filter as rich text: the tab stays and other control
            // characters go.
            bool keep = false;
            const QChar t = textChar(c, keep);
            if (keep)
                clean.append(t);
        }
    }
    Cursor.insertText(clean);
}

bool LoadRichText(QTextDocument* Document, const QByteArray& Bytes)
{
    // The document is replaced, not appended to.
    Document->clear();
    SetDefaultTabStops(Document);
    QTextCursor cursor(Document);
    // The whole load is one undo step.
    cursor.beginEditBlock();
    const bool isRtf = LooksLikeRtf(Bytes);
    if (isRtf)
        InsertRtf(cursor, Bytes);
    else
        InsertPlainText(cursor, Bytes);
    cursor.endEditBlock();
    // True means the bytes were read as rich text and false as plain text; malformed rich text is
    // not reported.
    return isRtf;
}

void SetDefaultTabStops(QTextDocument* Document)
{
    QTextOption option = Document->defaultTextOption();
    // 720 twips / 15 = 48 pixels between default tab stops.
    option.setTabStopDistance(kDefaultTabTwips / kTwipsPerPixel);
    Document->setDefaultTextOption(option);
}

} // namespace rtf
