#pragma once
// Command lines as the host's launcher reads them.
// splitCommandLine: blanks separate, a double-quoted stretch keeps its
// blanks, and the quote characters themselves are dropped.
// joinCommandLine: the reverse of CommandLineToArgvW's rules, so that a
// Windows program receives exactly the given list: the program in quotes
// (its name cannot hold one), each argument quoted when it is empty or holds
// a blank, tab, line end or quote, with backslashes doubled before a quote.

#include <string>
#include <vector>

namespace sys {

std::vector<std::string> splitCommandLine(const std::string& commandLine);

std::string quoteArgument(const std::string& argument);
std::string joinCommandLine(const std::string& program, const std::vector<std::string>& arguments);

} // namespace sys
