#pragma once
// The fleet report's files: one self-contained HTML page and the same facts
// as CSV files. Every text that came from the operations log is outside
// input: the page escapes it and the CSV files defuse formula starts.

#include "ReportModel.h"

#include <QString>

#include <string>
#include <string_view>

namespace fleet {

struct ReportHeading {
    std::string period;  // "all rows" or "2024-01-01 to 2024-01-31"
    std::string schemas; // "kelta32, keltados"
    std::string madeAt;  // "YYYY-MM-DD HH:MM"
};

extern const char* const ReportPageName;
extern const char* const MatrixFileName;
extern const char* const BehindFileName;
extern const char* const FailuresFileName;
extern const char* const DaysFileName;
// The page lists at most this many failures; the CSV file holds all.
constexpr size_t PageFailureLimit = 1000;
// Columns of the matrix on the page; the CSV file holds every update.
constexpr size_t PageUpdateColumns = 20;

std::string HtmlPage(const Facts& F, const ReportHeading& Heading);
std::string MatrixCsv(const Facts& F);
std::string BehindCsv(const Facts& F);
std::string FailuresCsv(const Facts& F);
std::string DaysCsv(const Facts& F);

// Text made safe for HTML text and attribute values.
void AppendHtml(std::string& Out, std::string_view Text);
// One CSV cell, always quoted; a leading =, +, -, @, tab or carriage return
// gets an apostrophe in front so that no spreadsheet reads it as a formula.
void AppendCsvCell(std::string& Out, std::string_view Text);

// Writes the page and the CSV files into Folder (made when missing).
bool WriteReportFiles(const Facts& F, const ReportHeading& Heading, const QString& Folder, QString* Error);

} // namespace fleet
