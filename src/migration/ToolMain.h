#pragma once
// The tool's main block: arguments, API detection, durav.conf beside the
// executable, and the walk over one account, one domain or every domain.
// Main thread only.
#include <string>
#include <vector>

namespace corvane {

// True when Text is exactly "1" or, ASCII-lower-cased, "true".
bool IsTrueText(const std::string& Text);
bool MigrateAllDomains(const std::string& Root, bool Dry);
bool MigrateDomain(const std::string& Root, const std::string& Domain, bool Dry);
// Waits 200 ms, flushes standard output and ends the process with exit code 2
// at once (no finalisation).
[[noreturn]] void ExitWithError();
// Runs the main block on the arguments after the program name; returns the
// exit code of a normal end (0); the error ends leave through ExitWithError.
int RunTool(const std::vector<std::string>& Args);

} // namespace corvane
