#pragma once
// Messages the server composes itself and the small operations on stored
// message files and recipient lists that delivery shares: the header block
// of a generated message, one header field set, removed or added in a copy
// of a message file, a connection's recipients filled from a ";" list,
// accounts already receiving a message taken out of a second list, the
// no-reply sender of automatic mail, attachments stripped, and the hand-off
// of a generated message to the delivery run.
//
// A generated message: a zero-filled TSMTPConnection, a ".tmp" file in the
// service's temporary folder holding WriteMessageHeaders' block, any extra
// header lines, an empty line and the body; then SendInternalEmail, and
// ResetSMTPConnection(record, true, true). A file that cannot be written
// means no message.
//
// Every value that goes into a header line or a recipient list has CR, LF
// and NUL removed (or, for a recipient, is dropped with a log line), so no
// value adds a line of its own. Nothing here raises to the caller; any
// thread, each call on its own files and connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ShortString.h"

namespace corvane {

class TCustomWinSocket;
class THeaderEditor;
class TTextFile;
struct TSMTPConnection;
struct TAttachmentObject;

// ---- The header block of a generated message ----

// The block, each line ended by CR LF: the Received block of
// BuildReceivedHeader(Socket, no HELO host, To, no connection); "Date: "
// now; "From: " From as an encoded address list with FromName as the
// display name of a single address; "To: " To the same way; unless
// NoSubject "Subject: " (RFC 2047 "utf-8" when it holds bytes of 128 or
// more); unless NoMessageId "Message-Id: " a new id; with WithContentType
// "Content-Type: text/plain; charset=\"utf-8\"" and
// "Content-Transfer-Encoding: 8bit". The caller writes the empty line.
void BuildMessageHeaders(std::string_view From, std::string_view To, std::string_view Subject,
                         TCustomWinSocket* Socket, bool NoSubject, bool NoMessageId, bool WithContentType,
                         std::string_view FromName, std::string& Block);
// Writes that block to the open file F.
void WriteMessageHeaders(TTextFile& F, std::string_view From, std::string_view To, std::string_view Subject,
                         TCustomWinSocket* Socket, bool NoSubject, bool NoMessageId, bool WithContentType,
                         std::string_view FromName);

// ---- Header edits on a stored message file ----
// Each writes the changed copy under a new unique ".tmp" name in the
// temporary folder (created when missing) and, on success, puts the copy's
// name into FileName; the source file is deleted when DeleteOld. Header is
// the field name with its colon and blank ("Subject: "). True when FileName
// now names a copy; on failure FileName and the file stay as they were.

// The first field Header (with its continuation lines) replaced by Header +
// Value; a missing field is added as the last one with AddIfMissing, else
// the copy is the message unchanged.
bool ReplaceMessageHeader(TShortString<255>& FileName, std::string_view Header, std::string_view Value,
                          bool DeleteOld, bool AddIfMissing);
// The same operation under the name its callers use.
bool SetMessageHeader(TShortString<255>& FileName, std::string_view Header, std::string_view Value, bool DeleteOld,
                      bool AddIfMissing);
// The field removed; AllMatching removes every field whose name matches
// Header as a "*" pattern.
bool RemoveMessageHeader(TShortString<255>& FileName, std::string_view Header, bool DeleteOld, bool AllMatching);
// The field Header + Value added at the top of the header.
bool AddMessageHeader(TShortString<255>& FileName, std::string_view Header, std::string_view Value, bool DeleteOld);
// The copy of the edits Editor made on FileName's file, written and taken
// as the routines above take theirs.
bool WriteEditedMessage(TShortString<255>& FileName, THeaderEditor& Editor, bool DeleteOld);

// ---- Recipients ----

// Prepares Conn for delivery to the ";"-list Addresses: clears RET,
// TRANSID, ENVID, the recipients and their attributes; SkipArchiveSent as
// given; Forwarded when Addresses is not empty; State stDataDone. Each item
// (an empty one too; a final ";" adds none) is taken as an address in angle
// brackets. With HandleSpecial an "xmpp:" item is sent as an instant
// message and an "sms:" item as SMS instead of being added. With
// FromForRemote, an address whose domain is not served here makes it the
// envelope sender. "<>" and no-reply addresses are dropped; so is, with a
// log line, an address holding CR, LF or NUL, one that is not a valid SMTP
// path, and any beyond the 65535 a connection can count.
void SetConnectionRecipients(TSMTPConnection& Conn, std::string_view Addresses, bool HandleSpecial,
                             std::string_view FromForRemote, bool SkipArchiveSent);
// With UseDeliveryAgent on: the items of Addresses whose account's primary
// address is that of an account of one of Conn's recipients are dropped;
// the others stay, each followed by ";". Otherwise Addresses is unchanged.
void ExcludeRecipientAccounts(const TSMTPConnection& Conn, std::string& Addresses);

// ---- Sending ----

// Recipients set (with IM and SMS served); with UseDeliveryAgent on and
// SkipDeliveryAgent off the connection counts as local ("127.0.0.1" for an
// empty RemoteAddress). No recipient left: the file is deleted when
// DeleteAfter and the answer is true. Otherwise logs "Send Internal Email
// (%s -> %s)" and returns FinishAll(Conn, DeleteAfter, reset after, no
// statistics sender, SkipDeliveryAgent, ApplyFileChanges, no delivery log).
// A dedupe record the run made is given back also when the run failed:
// the connection is reset, so no retry goes through it.
bool SendInternalEmail(TSMTPConnection& Conn, std::string_view Recipients, bool DeleteAfter, bool SkipDeliveryAgent,
                       bool ApplyFileChanges);

// ---- No-reply addresses ----

// "no-reply=" N "=" local part "@" domain, N the length of the local part
// and the domain plus 1. A domain not served here is replaced by local
// domain DomainIndex - 1 (the primary domain for DomainIndex 0).
void MakeNoReplyAddress(std::string_view Address, int32_t DomainIndex, std::string& Result);
std::string MakeNoReplyAddress(std::string_view Address, int32_t DomainIndex);
// The local part reads "no-reply=" N "=" rest, with N the length of the
// rest and the domain plus 1.
bool IsNoReplyAddress(std::string_view Address);
// The text holds "sms:" anywhere.
bool IsSMSAddress(std::string_view Address);
// Whether Address (bare or in angle brackets) is one mail address that a
// reply or a report may be sent to: a valid path with a domain as it
// stands (a bare local part would reach a mailbox here), without a list
// separator (";", ","), line break or NUL, and no "sms:" or "xmpp:"
// target, which SendInternalEmail would serve as a text or an instant
// message to a number or account of the sender's choosing.
bool IsSingleReplyAddress(std::string_view Address);

// ---- Attachments ----

// Removes the attachments named Name from MessageFile (every attachment
// when Name is empty and Flag is off), or those marked in Attachments when
// given, where Flag makes a record match only the part with its Content-ID.
// A non-empty Extra renames instead of removing: its first "*" stands for
// the old name ("*.removed"). With Out the old file is kept under its name
// plus ".tmp", which Out receives. True when the file was rewritten.
bool StripAttachments(std::string_view MessageFile, std::vector<TAttachmentObject>* Attachments,
                      std::string_view Name, std::string_view Extra, std::string* Out, bool Flag);

} // namespace corvane
