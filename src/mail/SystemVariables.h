#pragma once
// System variables in message templates, responder and notice texts, filter
// actions and list messages: "%%name%%" markers replaced by facts of one
// message transaction (its envelope, the headers and body of its message
// file, spam and virus results, the connection's addresses, dates) and
// function-like "%%name argument%%" markers that compute a value from their
// argument (a header field, a substring, a replacement, an included file, a
// program's output). The expander also turns the escape "%%\" into "%%" and
// removes "$$set..." directives, which the directive reader handles.
//
// Variables come from the text being expanded only: a value once inserted
// (a From header holding "%%exec ...", say) is never searched again, so a
// message cannot make the server read a file or run a program. Programs are
// started without a shell: their command line is split into arguments
// before the variables inside each argument are expanded, the program
// itself is never named by a message value, and every run is ended at
// CommandTimeLimit.
//
// Nothing here keeps state between calls but the test hooks; any thread,
// each call on its own connection. Files named by "%%include" are read with
// the rights of the service.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;
class TTextFile;

// Milliseconds a program run from a template may take before it is ended
// and counted as failed.
constexpr uint32_t CommandTimeLimit = 30000;
// Bytes of a program's output kept for "%%exec"; the rest is read and
// dropped, so a program writing without end cannot exhaust memory within
// its time limit.
constexpr size_t CommandOutputLimit = 1 << 20;

// Text with every system variable of Conn expanded (see above). With
// URLEncode each inserted value is percent-encoded first. With Restricted
// "%%installpath%%", "%%include ", "%%include_base64 " and "%%exec" stay as
// written. Output, when given, receives the line and the Base64 of a file
// named by "%%include_base64 ". KeepLine is false when the text held a
// "$$set" directive or the line went to Output: a caller that expands line
// by line then drops it. A text without "%%" and "$$" comes back as it is.
void ProcessSystemVariables(TSMTPConnection& Conn, std::string_view Text, bool URLEncode, bool Restricted,
                            TTextFile* Output, std::string& Result, bool& KeepLine);

// ProcessSystemVariables without an output file.
std::string ExpandSystemVariables(TSMTPConnection& Conn, std::string_view Text, bool Restricted, bool URLEncode);
// ExpandSystemVariables with every inserted value passed through
// EncodeValue, so that values can be quoted for the language of the text
// (SQL) while the text itself stays as written. Without EncodeServerValues
// the server's own folder ("%%installpath%%") is inserted as it is: a path
// text needs it whole. Restricted as for ExpandSystemVariables: a text that
// a sender or a mailbox owner wrote.
std::string ExpandSystemVariablesEncoded(TSMTPConnection& Conn, std::string_view Text,
                                         const std::function<std::string(std::string_view)>& EncodeValue,
                                         bool EncodeServerValues = true, bool Restricted = false);

// Rewrites Conn's message file with its variables expanded line by line
// through a temporary file; lines the expander drops are left out. With a
// BackupPath the old file is moved there first. False, with the message
// file as it was, when it cannot be read whole, the copy cannot be written,
// or a move fails.
bool ExpandSystemVariablesInFile(TSMTPConnection& Conn, std::string_view BackupPath, bool Restricted = false);

// A value of the message made to stay one item of an address list: the
// list separators ";" and ",", the brackets that pick the address of an item
// ("<>"), comments ("()"), group references ("[]"), quotes, the backslash
// that makes an item a mailbox folder, and control bytes are dropped. A
// value that is one address with a name before it ("Ann <ann@x.net>") is
// taken as that address first.
std::string AddressSafeValue(std::string_view Value);

// ExpandSystemVariables with the values of the message passed through
// AddressSafeValue: Text is an address or folder list (an account's copy
// lists, a route's copy target). Then the account's "%%mailboxpath%%",
// "%%mailbox%%", "%%alias%%" (its first alias) and "%%phonealias%%" (its
// later aliases that are phone numbers, ";" joined), in any case, again
// from Text only, inserted as they are. Restricted for a list the
// account's owner wrote.
void ExpandMailboxVariables(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Text,
                            std::string& Result, bool Restricted = false);

// Runs a command line written in a template (at most 255 characters are
// used): split into arguments as the process starter splits them, then the
// variables of each argument expanded on their own; an argument is never
// split by a value, and a value never adds an argument, a quote or an
// account. A program name that would come from a message value is not run.
// Capture: its standard output and error are returned in Output. False when
// nothing was started, or the program was ended at CommandTimeLimit.
// ExitCode, when given, receives the program's exit code (-1 when it was
// ended at the limit).
bool RunTemplateCommand(TSMTPConnection& Conn, std::string_view CommandLine, bool Capture, std::string* Output,
                        int32_t* ExitCode = nullptr);
// The same for a command line of any length, without capture: ExitCode is
// the program's exit code, -1 when it was not started or was ended at
// CommandTimeLimit (then the answer is false).
bool RunProgramCommand(TSMTPConnection& Conn, std::string_view CommandLine, int32_t& ExitCode);

// ---- Test hooks ----
// The clock of the date and time variables; null: the system's.
void SetSystemVariablesClock(TDateTime (*Clock)());
// The time limit of programs; 0: CommandTimeLimit.
void SetCommandTimeLimitForTesting(uint32_t Milliseconds);
// With Forbidden no program is started (each run counts as failed), for
// inputs that must not run anything whatever they hold.
void SetTemplateCommandsForbiddenForTesting(bool Forbidden);

} // namespace corvane
