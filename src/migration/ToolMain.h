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
// The account argument as the OS passes it (UTF-8) in the ANSI code page;
// False when it holds a character that code page lacks. A text that is not
// UTF-8 is taken as ANSI already.
bool ArgumentToAnsi(const std::string& Arg, std::string& Ansi);
// Waits 200 ms, flushes standard output and ends the process with exit code 2
// at once (no finalisation).
[[noreturn]] void ExitWithError();
// Runs the main block on the arguments after the program name; returns the
// exit code of a normal end (0); the error ends leave through ExitWithError.
// An account argument that the ANSI code page cannot hold gets the usage line.
// durav.conf names the book root in UTF-8 (a content that is not UTF-8 is
// read as ANSI); a byte-order mark before it and a line end after it are no
// part of the path.
int RunTool(const std::vector<std::string>& Args);

} // namespace corvane
