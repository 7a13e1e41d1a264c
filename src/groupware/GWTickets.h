#pragma once
// Access tickets: self-contained texts that let a holder without a
// groupware session reach one folder of a group with at most the rights of
// the session that made them. A ticket carries its parameters (short form)
// or the id of a Tickets row that keeps them (stored form), and a signature
// over the parameter text made from the groupware super user's name and
// password, so that a service that receives one can check it.
//
// Parameter text: "g=" group id, "f=" folder path, "c=" folder type, "s="
// issuer's owner id, "r=" rights mask (signed decimal), "e=" expiry, "i="
// id, each value percent-encoded, joined by "&". Ticket text: the parameter
// text, or "t=" + row id; then "&k=" + signature. Encoded: zlib stream,
// Base64, then "+" "=" "/" written as "." "_" ",".
//
// Thread-safety: CreateAccessTicket runs on the thread that holds the
// session's call lock; the other routines are pure.
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;

// The signature of ParameterText: 64 lower-case hex digits when Full, else
// the first 10.
std::string SignTicket(std::string_view ParameterText, bool Full);
// The text's encoded form and back; DecodeTicket gives false for a text
// that is no encoded ticket.
std::string EncodeTicket(std::string_view TicketText);
bool DecodeTicket(std::string_view Encoded, std::string& TicketText);
// Writes a Tickets row for ParameterText as a session write; "t=" + the
// percent-encoded row id, empty when the write failed.
std::string StoreTicket(TGWSessionObject& Session, std::string_view ParameterText);
// The ticket of the group session GroupSessionID for Request ("&"-separated
// "rights", "expire", "id" and "short", names with case, values
// percent-decoded). False, Ticket empty, for an unknown group session or a
// failed row write.
bool CreateAccessTicket(std::string_view GroupSessionID, std::string_view Request, std::string& Ticket);

}  // namespace corvane
