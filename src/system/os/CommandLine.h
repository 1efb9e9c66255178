#pragma once
// Splitting a command line into arguments the way the host's launcher does:
// blanks separate, a double-quoted stretch keeps its blanks, and the quote
// characters themselves are dropped.

#include <string>
#include <vector>

namespace sys {

std::vector<std::string> splitCommandLine(const std::string& commandLine);

} // namespace sys
