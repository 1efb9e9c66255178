/*
 * Renders a finished Facts into one HTML page and four CSV files and writes them to a folder.
 * HtmlPage writes a header and summary, then the matrix, behind, failures and per-day chart
 * sections, each appended to one string by its own helper. All outside text goes through
 * AppendHtml, and every CSV cell through AppendCsvCell, which both run clean first. The page
 * carries one fixed stylesheet and one script, whose SHA-256 hashes are computed at run time and
 * placed in its Content-Security-Policy. WriteReportFiles builds all five contents, then writes
 * them in turn.
 */
#include "ReportOutput.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>

namespace fleet {

// The names of the files inside the output folder; the page's notes also name the CSV files that
// hold the full lists.
const char* const ReportPageName = "fleet-report.html";
const char* const MatrixFileName = "fleet-matrix.csv";
const char* const BehindFileName = "fleet-behind.csv";
const char* const FailuresFileName = "fleet-failures.csv";
const char* const DaysFileName = "fleet-outcomes-per-day.csv";

namespace {

// The page's only style and script. The Content-Security-Policy names their
// hashes, so nothing else (no injected element, no other source) can run.
const char* const pageStyle = R"css(
:root{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif;font-size:14px;color:#1d2330;background:#f6f7f9}
body{margin:0 auto;padding:16px 24px 40px;max-width:1500px}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d5d9e0;padding-bottom:4px}
h3{font-size:14px;margin:16px 0 6px}
.meta,.note{color:#56606e;font-weight:normal}
.meta{margin:0 0 10px}
.summary{display:flex;flex-wrap:wrap;gap:10px;margin:10px 0;padding:0;list-style:none}
.summary li{background:#fff;border:1px solid #d5d9e0;border-radius:6px;padding:6px 12px;min-width:8em}
.summary b{font-size:19px;display:block}
.empty{background:#fff8e1;border:1px solid #e6c66b;padding:8px 12px;border-radius:6px}
.filter{position:sticky;top:0;background:#f6f7f9;padding:8px 0;z-index:5;display:flex;gap:12px;align-items:center;border-bottom:1px solid #d5d9e0}
.filter input{flex:0 1 420px;padding:6px 8px;font:inherit;border:1px solid #9aa3b0;border-radius:4px}
.scroll{overflow:auto;max-height:70vh;border:1px solid #d5d9e0;background:#fff}
table{border-collapse:collapse;background:#fff}
th,td{padding:4px 8px;border-bottom:1px solid #e6e8ec;text-align:left;vertical-align:top}
thead th{position:sticky;top:0;background:#eef0f4;z-index:1;font-weight:600}
tr[hidden]{display:none}
table.matrix thead th{font-size:12px;min-width:7.5em;max-width:11em;word-break:break-word}
table.matrix th.site{position:sticky;left:0;background:#fff;z-index:2;min-width:13em;max-width:22em;word-break:break-word}
table.matrix thead th.site{z-index:3;background:#eef0f4}
td.cell{font-size:12px;min-width:7.5em}
.w{display:block;font-weight:600}
.d,.n,.desc{display:block;color:#56606e;font-weight:normal;font-size:12px}
.ok{background:#dcf1e0}.na{background:#e3edfa}.warn{background:#fff0c7}.fail{background:#f9d6d3}.none{color:#9aa3b0}
.legend{display:flex;gap:8px;flex-wrap:wrap;margin:4px 0 8px;padding:0;list-style:none;font-size:12px}
.legend li{padding:2px 8px;border-radius:4px;border:1px solid #d5d9e0}
.num{text-align:right}
svg{background:#fff;border:1px solid #d5d9e0;max-width:100%;height:auto}
.bar-ok{fill:#3a9a4f}.bar-fail{fill:#d2453a}.axis{stroke:#9aa3b0;stroke-width:1}.lbl{font-size:11px;fill:#455}
)css";

// Filters each row of the tables marked filterable by a case-insensitive substring of the row's
// text, lowered once at load. The filter text is mirrored into the URL fragment with replaceState,
// so a link carries a filter and typing adds no history entries. It finds elements by id when it
// runs, so it must come after them in the page.
const char* const pageScript = R"js(
(function () {
  'use strict';
  var input = document.getElementById('filter');
  var count = document.getElementById('filter-count');
  var rows = Array.prototype.slice.call(document.querySelectorAll('table.filterable tbody tr'));
  var texts = rows.map(function (r) { return r.textContent.toLowerCase(); });
  function fromFragment() {
    var h = location.hash.slice(1);
    try { h = decodeURIComponent(h); } catch (e) {}
    return h;
  }
  function apply(text) {
    var q = text.trim().toLowerCase();
    var shown = 0;
    for (var i = 0; i < rows.length; i++) {
      var match = q === '' || texts[i].indexOf(q) >= 0;
      rows[i].hidden = !match;
      if (match) shown++;
    }
    count.textContent = q === '' ? rows.length + ' rows' : shown + ' of ' + rows.length + ' rows match';
  }
  input.addEventListener('input', function () {
    apply(input.value);
    try {
      history.replaceState(null, '', input.value === '' ? location.pathname + location.search
                                                         : '#' + encodeURIComponent(input.value));
    } catch (e) {}
  });
  window.addEventListener('hashchange', function () { input.value = fromFragment(); apply(input.value); });
  input.value = fromFragment();
  apply(input.value);
})();
)js";

// Hashes the exact bytes of text; HtmlPage inserts pageStyle and pageScript verbatim, without
// escaping, so the hashes match the text the browser sees.
std::string sha256Base64(const char* text)
{
    return QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toBase64().toStdString();
}

// Lead bytes 0xC2-0xDF, 0xE0-0xEF and 0xF0-0xF4 take one, two or three continuation bytes of the
// form 10xxxxxx; any other byte at or above 0x80, or a sequence cut off by the end, makes the
// whole text invalid.
bool validUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more = 0;
        if (c >= 0xc2 && c <= 0xdf)
            more = 1;
        else if (c >= 0xe0 && c <= 0xef)
            more = 2;
        else if (c >= 0xf0 && c <= 0xf4)
            more = 3;
        else
            return false;
        for (int k = 1; k <= more; ++k) {
            if (i + size_t(k) >= s.size() || (static_cast<unsigned char>(s[i + size_t(k)]) & 0xc0) != 0x80)
                return false;
        }
        i += size_t(more) + 1;
    }
    return true;
}

// Outside text as valid UTF-8, control characters other than tab and line
// feed replaced.
std::string clean(std::string_view s)
{
    // Valid text is copied as is; otherwise Qt's UTF-8 decoding puts replacement characters in
    // place of the bad sequences and the result is encoded back to UTF-8.
    std::string valid = validUtf8(s) ? std::string(s) : QString::fromUtf8(s.data(), qsizetype(s.size())).toStdString();
    for (char& c : valid) {
        // Bytes at or above 0x80 compare as unsigned and are kept, so multi-byte characters
        // survive; carriage return, the other C0 controls and DEL become spaces.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
            c = ' ';
    }
    return valid;
}

std::string number(int64_t n)
{
    // 1234567 -> "1,234,567"
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that starts a group of three counted from the right: for
        // seven digits, before indexes 1 and 4.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::string plural(int64_t n, const char* one, const char* many)
{
    // Only exactly 1 takes the singular, so 0 reads "0 sites".
    return number(n) + " " + (n == 1 ? one : many);
}

const char* kindWords(FileKind kind)
{
    // Every kind other than DosArchive is named as Windows; groups are only made for the two
    // update kinds.
    return kind == FileKind::DosArchive ? "DOS archives" : "Windows updates";
}

const char* kindWord(FileKind kind)
{
    return kind == FileKind::DosArchive ? "DOS archive" : "Windows update";
}

void html(std::string& out, std::string_view text)
{
    AppendHtml(out, text);
}

void siteHeader(std::string& out, const Facts& F, int site)
{
    const Site& s = F.sites[size_t(site)];
    out += "<span class=\"name\">";
    // An empty folder name shows a placeholder, so the row header is never blank.
    html(out, s.name.empty() ? std::string_view("(no folder name)") : std::string_view(s.name));
    out += "</span>";
    if (!s.description.empty()) {
        out += "<span class=\"desc\">";
        html(out, s.description);
        out += "</span>";
    }
}

void matrixSection(std::string& out, const Facts& F)
{
    out += "<section id=\"matrix\"><h2>Latest result per site</h2>\n";
    out += "<ul class=\"legend\"><li class=\"ok\">Successful</li><li class=\"na\">Update Not Applicable</li>"
           "<li class=\"warn\">installed with another code (0 to 8)</li><li class=\"fail\">failed</li>"
           "<li class=\"none\">no row</li></ul>\n";
    if (F.groups.empty())
        out += "<p class=\"note\">No site recorded an update in this period.</p>\n";
    for (const Group& g : F.groups) {
        // g.updates is newest first after Finish, so capping at PageUpdateColumns keeps the newest
        // columns; the matrix CSV holds all of them.
        const size_t columns = std::min(g.updates.size(), PageUpdateColumns);
        out += "<h3>";
        html(out, F.schemas[size_t(g.schema)]);
        out += " &middot; ";
        out += kindWords(g.kind);
        out += " <span class=\"note\">(" + plural(int64_t(g.sites.size()), "site", "sites") + "; ";
        if (columns < g.updates.size())
            out += "the " + number(int64_t(columns)) + " newest of " + number(int64_t(g.updates.size())) +
                   " updates, all of them in " + MatrixFileName;
        else
            out += plural(int64_t(g.updates.size()), "update", "updates");
        out += ")</span></h3>\n<div class=\"scroll\"><table class=\"matrix filterable\"><thead><tr><th "
               "class=\"site\">Site</th>";
        for (size_t c = 0; c < columns; ++c) {
            out += "<th>";
            html(out, F.updates[size_t(g.updates[c])].name);
            out += "</th>";
        }
        out += "</tr></thead>\n<tbody>\n";
        for (int site : g.sites) {
            out += "<tr><th class=\"site\" scope=\"row\">";
            siteHeader(out, F, site);
            out += "</th>";
            for (size_t c = 0; c < columns; ++c) {
                // No cell means the site has no row for that update; it shows as a dash in the
                // none class.
                const Cell* cell = F.FindCell(site, g.updates[c]);
                if (!cell) {
                    out += "<td class=\"cell none\">&ndash;</td>";
                    continue;
                }
                out += "<td class=\"cell ";
                out += ResultClass(cell->resultId);
                out += "\" title=\"";
                // The tooltip is an attribute value; AppendHtml escapes double quotes, so result
                // text cannot end the attribute early.
                html(out, "RESULT_ID " + std::string(cell->resultId));
                if (!cell->resultText.empty()) {
                    out += ": ";
                    html(out, cell->resultText);
                }
                out += "\"><span class=\"w\">";
                html(out, ResultWords(cell->resultId));
                out += "</span><span class=\"d\">";
                // Only the UTC date is shown; a cell without a time shows "no date".
                out += cell->time == NoTime ? std::string("no date") : FormatDay(DayOf(cell->time));
                out += "</span>";
                // Shows the count when the cell's result is the newest of several rows.
                if (cell->rows > 1)
                    out += "<span class=\"n\">" + number(cell->rows) + " rows</span>";
                out += "</td>";
            }
            out += "</tr>\n";
        }
        out += "</tbody></table></div>\n";
    }
    out += "</section>\n";
}

void behindSection(std::string& out, const Facts& F)
{
    out += "<section id=\"behind\"><h2>Sites behind</h2>\n";
    if (F.behind.empty()) {
        out += "<p class=\"note\">No site is behind.</p></section>\n";
        return;
    }
    out += "<p class=\"note\">A site is behind when the newest update it installed is older than the newest one "
           "that any site of its edition schema installed.</p>\n";
    out += "<div class=\"scroll\"><table class=\"filterable\" id=\"behind-table\"><thead><tr><th>Schema</th>"
           "<th>Kind</th><th>Site</th><th>Newest installed</th><th>Newest installed anywhere</th>"
           "<th class=\"num\">Updates behind</th></tr></thead>\n<tbody>\n";
    for (const Behind& b : F.behind) {
        // b.group was renumbered in Finish, so it indexes the sorted groups.
        const Group& g = F.groups[size_t(b.group)];
        out += "<tr><td>";
        html(out, F.schemas[size_t(g.schema)]);
        out += "</td><td>";
        out += kindWord(g.kind);
        out += "</td><td>";
        siteHeader(out, F, b.site);
        out += "</td><td>";
        // -1 marks a site that installed no update of this group.
        if (b.newestInstalled < 0)
            out += "<span class=\"none\">none</span>";
        else
            html(out, F.updates[size_t(b.newestInstalled)].name);
        out += "</td><td>";
        html(out, F.updates[size_t(b.newestAvailable)].name);
        out += "</td><td class=\"num\">" + number(b.updatesBehind) + "</td></tr>\n";
    }
    out += "</tbody></table></div></section>\n";
}

void failuresSection(std::string& out, const Facts& F)
{
    out += "<section id=\"failures\"><h2>Failures</h2>\n";
    if (F.failures.empty()) {
        out += "<p class=\"note\">No failure in this period.</p></section>\n";
        return;
    }
    // failures is newest first, so the page keeps the newest PageFailureLimit and points to the
    // CSV for all of them.
    const size_t shown = std::min(F.failures.size(), PageFailureLimit);
    out += "<p class=\"note\">";
    if (shown < F.failures.size())
        out += "The newest " + number(int64_t(shown)) + " of " + number(int64_t(F.failures.size())) + " failures; " +
               FailuresFileName + " holds all of them.";
    else
        out += plural(int64_t(shown), "failure", "failures") + ", newest first.";
    out += " Times are UTC.</p>\n";
    out += "<div class=\"scroll\"><table class=\"filterable\" id=\"failures-table\"><thead><tr><th>Finished</th>"
           "<th>Schema</th><th>Site</th><th>File</th><th>Result</th><th>Result text</th></tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < shown; ++i) {
        const Failure& f = F.failures[i];
        out += "<tr><td>";
        out += f.time == NoTime ? std::string("no date") : FormatTime(f.time);
        out += "</td><td>";
        // A failure keeps only its site, so the schema is reached through the site.
        html(out, F.schemas[size_t(F.sites[size_t(f.site)].schema)]);
        out += "</td><td>";
        siteHeader(out, F, f.site);
        // The full path goes in the tooltip and the file-name part in the cell.
        out += "</td><td title=\"";
        html(out, f.fileName);
        out += "\">";
        html(out, f.name);
        out += "</td><td class=\"fail\">";
        html(out, ResultWords(f.resultId));
        out += "</td><td>";
        html(out, f.resultText);
        out += "</td></tr>\n";
    }
    out += "</tbody></table></div></section>\n";
}

std::string fixed1(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

void chartSection(std::string& out, const Facts& F)
{
    out += "<section id=\"chart\"><h2>Outcomes per day</h2>\n";
    if (F.days.empty()) {
        out += "<p class=\"note\">No outcome in this period.</p></section>\n";
        return;
    }
    // The x axis covers every day from first to last, days without rows included, so gaps show as
    // empty slots.
    const int64_t first = F.days.begin()->first;
    const int64_t last = F.days.rbegin()->first;
    const int64_t span = last - first + 1;
    // Starting at 1 keeps the scale's divisor above zero.
    int64_t most = 1;
    for (const auto& [day, o] : F.days)
        most = std::max(most, o.installed + o.failed);
    const double width = 960;
    const double height = 260;
    const double left = 56;
    const double right = 12;
    const double top = 16;
    const double bottom = 44;
    const double plotW = width - left - right;
    const double plotH = height - top - bottom;
    // Example: a 30-day span gives plotW 892 and step about 29.7, so bars are about 23.8 wide with
    // gaps between them; at 3 units per day or less, bars fill the whole step.
    const double step = plotW / double(span);
    const double bar = step > 3 ? step * 0.8 : step;
    out += "<p class=\"note\">Rows of updates per day (UTC): <span class=\"ok\">installed</span> and <span "
           "class=\"fail\">failed</span>.</p>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + fixed1(width) + " " + fixed1(height) +
           "\" width=\"" + fixed1(width) + "\" height=\"" + fixed1(height) +
           "\" role=\"img\" aria-label=\"Outcomes per day\">\n";
    const double base = top + plotH;
    for (const auto& [day, o] : F.days) {
        // Centres the bar in its day's slot.
        const double x = left + double(day - first) * step + (step - bar) / 2;
        const double hOk = plotH * double(o.installed) / double(most);
        const double hFail = plotH * double(o.failed) / double(most);
        out += "<g><title>" + FormatDay(day) + ": " + number(o.installed) + " installed, " + number(o.failed) +
               " failed</title>";
        if (o.installed > 0)
            out += "<rect class=\"bar-ok\" x=\"" + fixed1(x) + "\" y=\"" + fixed1(base - hOk) + "\" width=\"" +
                   fixed1(bar) + "\" height=\"" + fixed1(hOk) + "\"/>";
        // Failed rows stack on top of installed ones, so the bar's full height is the day's total
        // over most.
        if (o.failed > 0)
            out += "<rect class=\"bar-fail\" x=\"" + fixed1(x) + "\" y=\"" + fixed1(base - hOk - hFail) +
                   "\" width=\"" + fixed1(bar) + "\" height=\"" + fixed1(hFail) + "\"/>";
        out += "</g>\n";
    }
    out += "<line class=\"axis\" x1=\"" + fixed1(left) + "\" y1=\"" + fixed1(base) + "\" x2=\"" +
           fixed1(width - right) + "\" y2=\"" + fixed1(base) + "\"/>";
    out += "<line class=\"axis\" x1=\"" + fixed1(left) + "\" y1=\"" + fixed1(top) + "\" x2=\"" + fixed1(left) +
           "\" y2=\"" + fixed1(base) + "\"/>\n";
    for (int i = 0; i <= 2; ++i) {
        // Three labels at 0, half and the top; integer division rounds the middle down, so most 5
        // gives 0, 2 and 5.
        const int64_t value = most * i / 2;
        const double y = base - plotH * double(value) / double(most);
        out += "<text class=\"lbl\" x=\"" + fixed1(left - 6) + "\" y=\"" + fixed1(y + 4) + "\" text-anchor=\"end\">" +
               number(value) + "</text>";
    }
    const int64_t labels = std::min<int64_t>(span, 7);
    for (int64_t i = 0; i < labels; ++i) {
        // Up to seven date labels spread evenly, with the first and last day included; for a
        // 10-day span they fall on offsets 0, 1, 3, 4, 6, 7 and 9. The labels == 1 case avoids
        // dividing by zero on a one-day chart.
        const int64_t day = labels == 1 ? first : first + (span - 1) * i / (labels - 1);
        // Half a step puts the label under the centre of its day's bar.
        const double x = left + (double(day - first) + 0.5) * step;
        out += "<text class=\"lbl\" x=\"" + fixed1(x) + "\" y=\"" + fixed1(base + 18) + "\" text-anchor=\"middle\">" +
               FormatDay(day) + "</text>";
    }
    out += "\n</svg></section>\n";
}

} // namespace

// Cleans first, then escapes the five characters that are special in HTML text and in quoted
// attributes, so the result fits either place.
void AppendHtml(std::string& Out, std::string_view Text)
{
    const std::string text = clean(Text);
    for (char c : text) {
        switch (c) {
        case '&': Out += "&amp;"; break;
        case '<': Out += "&lt;"; break;
        case '>': Out += "&gt;"; break;
        case '"': Out += "&quot;"; break;
        case '\'': Out += "&#39;"; break;
        default: Out.push_back(c);
        }
    }
}

// Every cell is quoted, with inner quotes doubled. A value whose raw first character is =, +, -,
// @, tab or carriage return gets a leading apostrophe, so a spreadsheet reads it as text rather
// than a formula: RESULT_ID -1 is written "'-1". The check reads Text before cleaning, so a
// leading carriage return still counts, though clean turns it into a space.
void AppendCsvCell(std::string& Out, std::string_view Text)
{
    const std::string text = clean(Text);
    Out.push_back('"');
    if (!Text.empty() && std::string_view("=+-@\t\r").find(Text.front()) != std::string_view::npos)
        Out.push_back('\'');
    for (char c : text) {
        if (c == '"')
            Out.push_back('"');
        Out.push_back(c);
    }
    Out.push_back('"');
}

std::string HtmlPage(const Facts& F, const ReportHeading& Heading)
{
    std::string out;
    // Reserves 1 MiB up front, since every section is appended piece by piece into this one
    // string.
    out.reserve(1 << 20);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // default-src 'none' blocks every source not named; only the style and script with the hashes
    // that follow may apply, and base-uri and form-action are shut.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'sha256-" +
           sha256Base64(pageStyle) + "'; script-src 'sha256-" + sha256Base64(pageScript) +
           "'; base-uri 'none'; form-action 'none'\">\n";
    out +=
        "<meta name=\"referrer\" content=\"no-referrer\">\n<meta name=\"viewport\" content=\"width=device-width\">\n";
    out += "<title>Fleet report</title>\n<style>";
    out += pageStyle;
    out += "</style></head>\n<body>\n<header><h1>Fleet report</h1>\n<p class=\"meta\">Period: ";
    html(out, Heading.period);
    out += " &middot; Edition schemas: ";
    html(out, Heading.schemas.empty() ? std::string("none") : Heading.schemas);
    out += " &middot; Made ";
    html(out, Heading.madeAt);
    out += " UTC from the remote operations log</p>\n";
    int64_t installed = 0;
    int64_t failed = 0;
    for (const auto& [day, o] : F.days) {
        installed += o.installed;
        failed += o.failed;
    }
    out += "<ul class=\"summary\">";
    // Counts come straight from Facts: every row read, sites and updates across all schemas, and
    // the full failure and behind lists rather than the capped page tables.
    out += "<li><b>" + number(F.rowsRead) + "</b>log rows</li>";
    out += "<li><b>" + number(int64_t(F.sites.size())) + "</b>sites</li>";
    out += "<li><b>" + number(int64_t(F.updates.size())) + "</b>updates</li>";
    out += "<li><b>" + number(int64_t(F.failures.size())) + "</b>failures</li>";
    out += "<li><b>" + number(int64_t(F.behind.size())) + "</b>sites behind</li>";
    out += "</ul>\n";
    // With no rows every section still renders, each with its own empty note.
    if (F.rowsRead == 0)
        out += "<p class=\"empty\" id=\"empty\">The operations log holds no rows for this period: there is nothing to "
               "report.</p>\n";
    out += "<div class=\"filter\"><label for=\"filter\">Filter rows</label><input id=\"filter\" type=\"search\" "
           "autocomplete=\"off\" spellcheck=\"false\" placeholder=\"site, description, update, result or text\">"
           "<span id=\"filter-count\" class=\"note\"></span></div>\n</header>\n<main>\n";
    // The script appended after these finds the filter input and the filterable tables, so all
    // sections must precede it.
    matrixSection(out, F);
    behindSection(out, F);
    failuresSection(out, F);
    chartSection(out, F);
    out += "</main>\n<script>";
    out += pageScript;
    out += "</script>\n</body></html>\n";
    return out;
}

namespace {

// Cells are separated by commas, and each row ends in CRLF.
void csvRow(std::string& out, std::initializer_list<std::string_view> cells)
{
    bool first = true;
    for (std::string_view c : cells) {
        if (!first)
            out.push_back(',');
        first = false;
        AppendCsvCell(out, c);
    }
    out += "\r\n";
}

// UTF-8 with a byte-order mark, so that spreadsheets read it as such.
std::string csvStart()
{
    return "\xEF\xBB\xBF";
}

} // namespace

std::string MatrixCsv(const Facts& F)
{
    std::string out = csvStart();
    csvRow(out, {"schema", "kind", "site", "description", "update", "result_id", "result", "installed",
                 "finish_time_utc", "rows", "result_text"});
    // AllCells lists only existing cells, so c is never null here; rows follow the matrix order of
    // group, site, then update oldest first.
    for (const auto& [site, update] : F.AllCells()) {
        const Cell* c = F.FindCell(site, update);
        const Site& s = F.sites[size_t(site)];
        const Update& u = F.updates[size_t(update)];
        // FormatSeconds leaves finish_time_utc empty for a cell without a time.
        csvRow(out, {F.schemas[size_t(s.schema)], kindWord(F.groups[size_t(u.group)].kind), s.name, s.description,
                     u.name, c->resultId, ResultWords(c->resultId), IsInstalled(c->resultId) ? "yes" : "no",
                     FormatSeconds(c->time), std::to_string(c->rows), c->resultText});
    }
    return out;
}

std::string BehindCsv(const Facts& F)
{
    std::string out = csvStart();
    csvRow(out, {"schema", "kind", "site", "description", "newest_installed", "newest_installed_anywhere",
                 "updates_behind"});
    for (const Behind& b : F.behind) {
        const Group& g = F.groups[size_t(b.group)];
        const Site& s = F.sites[size_t(b.site)];
        // An empty newest_installed means the site installed no update of this group.
        csvRow(out, {F.schemas[size_t(g.schema)], kindWord(g.kind), s.name, s.description,
                     b.newestInstalled < 0 ? std::string() : F.updates[size_t(b.newestInstalled)].name,
                     F.updates[size_t(b.newestAvailable)].name, std::to_string(b.updatesBehind)});
    }
    return out;
}

std::string FailuresCsv(const Facts& F)
{
    std::string out = csvStart();
    csvRow(out, {"finish_time_utc", "schema", "site", "description", "file", "file_name", "result_id", "result",
                 "result_text"});
    // Unlike the page, writes every failure.
    for (const Failure& f : F.failures) {
        const Site& s = F.sites[size_t(f.site)];
        csvRow(out, {FormatSeconds(f.time), F.schemas[size_t(s.schema)], s.name, s.description, f.name, f.fileName,
                     f.resultId, ResultWords(f.resultId), f.resultText});
    }
    return out;
}

std::string DaysCsv(const Facts& F)
{
    std::string out = csvStart();
    csvRow(out, {"day_utc", "installed", "failed"});
    // Lists only days that have rows, unlike the chart, which keeps slots for the days between.
    for (const auto& [day, o] : F.days)
        csvRow(out, {FormatDay(day), std::to_string(o.installed), std::to_string(o.failed)});
    return out;
}

bool WriteReportFiles(const Facts& F, const ReportHeading& Heading, const QString& Folder, QString* Error)
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(Folder)) {
        *Error = QStringLiteral("cannot make the output folder %1").arg(Folder);
        return false;
    }
    // Every content is built before the first write; files are then written in this order.
    const std::pair<const char*, std::string> files[] = {{ReportPageName, HtmlPage(F, Heading)},
                                                         {MatrixFileName, MatrixCsv(F)},
                                                         {BehindFileName, BehindCsv(F)},
                                                         {FailuresFileName, FailuresCsv(F)},
                                                         {DaysFileName, DaysCsv(F)}};
    for (const auto& [name, content] : files) {
        const QString path = QDir(Folder).filePath(QString::fromLatin1(name));
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves that file's previous version; files committed before the failure stay
        // written.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(content.data(), qint64(content.size())) != qint64(content.size()) || !file.commit()) {
            *Error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
            return false;
        }
    }
    return true;
}

} // namespace fleet
