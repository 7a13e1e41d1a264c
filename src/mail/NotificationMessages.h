#pragma once
// Two composers of generated mail: a notice built from a template (a text
// or a template file whose lines may hold system variables and "$$" header
// directives), sent by e-mail, as an instant message or both; and the fixed
// close-to-quota warning of a mailbox or of a whole domain.
//
// Both write a ".tmp" file in the service's temporary folder and hand it to
// SendInternalEmail on a connection of their own, which they reset and free
// before they return. Neither reports failures: a file that cannot be
// created means no message. Any thread; the triggering connection is only
// read.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TTextFile;
struct TSMTPConnection;

enum TSendSendType : uint8_t { sstEmail, sstIM, sstEmailIM };

// Sends a notice from From to To (an address list). Conn, when given, is the
// message that triggered it: Subject, From and To are expanded with its
// variables, its lines' variables fill the body, and its RecurseCount and
// MsgID are carried over. Text is the template: with IsFile the name of the
// file whose lines are the body, else the body itself (lines trimmed); the
// header block takes the "$$" directives of Text (a file's when Text names
// one, else the text, cut to 255 characters). A Subject is cut at its first
// line feed. NullSender sends with the envelope sender "<>". sstIM and
// sstEmailIM send the message as an instant message to the first recipient
// (nothing without the IM hook); sstEmail and sstEmailIM by e-mail.
void SendNotificationMessage(TSMTPConnection* Conn, std::string_view From, std::string_view To,
                             std::string_view Subject, std::string_view Text, bool IsFile,
                             TSendSendType SendType, bool NullSender);

// Sends the close-to-quota warning to To (a ";" list) from the primary
// domain's system address, envelope sender "<>": the domain warning for
// Domain when Domain is not empty and holds no "@", else the mailbox
// warning. Conn, when given, lends its RecurseCount.
void SendQuotaWarning(TSMTPConnection* Conn, std::string_view To, std::string_view Domain);

// Opens a new unique ".tmp" file of the service's temporary folder for
// writing; a missing folder is made and the open tried once more. False
// when both fail (F is then closed).
bool CreateGeneratedMessageFile(TTextFile& F, std::string& FileName);

} // namespace corvane
