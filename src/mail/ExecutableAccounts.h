#pragma once
// Executable accounts: each message addressed to one runs the account's
// program, calls its filter library or requests its URL, and may be sent
// on as a forward copy. Nothing is stored.
//
// The program never goes through a shell: its command line (the program,
// made absolute against the configuration folder, and the account's
// parameters) is split into arguments first and the system variables of
// each argument are expanded on their own, so no message value adds an
// argument; a program that runs past CommandTimeLimit (SystemVariables.h)
// is ended and counts as failed. Any thread, each call on its own
// connection.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Serves the message of Conn for the executable Account. With a subject
// password (ExecPass) the decoded subject must begin with it, or nothing
// runs; the program then sees a copy whose subject lacks it, and FileName
// is the message's own again on return. Failures of the program, library
// or URL are only logged ("Executable %s Success [%s]" or "Executable %s
// Failure"): the message counts as delivered. The forward copies
// (ExecForwardCopy, not for a null sender) go out from the no-reply sender.
// False only when a forward copy could not be delivered or queued, so the
// caller keeps the message.
bool DeliverToExecutable(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

} // namespace corvane
