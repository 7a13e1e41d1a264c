#pragma once
// Directives in the texts the server builds messages from: "$$", a name, a
// separating character, a value and "$$" (a line "$$setsubject Order
// %%subject%% received$$", say). Their values may hold system variables,
// expanded against a message transaction. Three uses: finding a
// directive's value, writing the header block of a generated message from
// a template, and setting header fields of a message whose body carries
// directives. The directive lines themselves are taken out of a body by the
// system-variable expander, not here.
//
// Header lines built from values never carry a line break of a value: a
// message cannot add header lines of its own to a notice. A "$$exec"
// program runs without a shell, with its arguments expanded one by one and
// a time limit (see RunTemplateCommand).
//
// No state; any thread, each call on its own connection and file.
#include <string>
#include <string_view>

namespace corvane {

class TCustomWinSocket;
class TTextFile;
struct TSMTPConnection;

// The value of directive Name (with its "$$"; any case) in Text: from the
// second character after the name to the next "$$"; an occurrence without
// a closing "$$" gives nothing and ends the search. With All every
// occurrence's value, each followed by CR LF. With Conn the value's
// variables are expanded (not restricted, no encoding). Cut to 255
// characters. False when nothing was found.
bool GetDirectiveValue(std::string_view Text, TSMTPConnection* Conn, std::string_view Name, bool All,
                       std::string& Value);

// Writes the header block of a message generated from Template (a file's
// name, else the template text itself) to Output: the directives of a text
// holding "$$" set the To text (starting as Recipient), From, Subject, the
// extra lines (Reply-To, header lines, Message-Id, Content-Type with its
// boundary) and, after the block is written, NewConn's envelope sender
// ("$$setsender") and Recipient ("$$setrecipient"). VarConn's facts fill
// the variables. NameOnlyFrom: a "$$setactualfrom" value without "@" is the
// display name of the old From address. NoExec: the template is a sender's
// or a mailbox owner's text: "$$exec" is not run, the values expand
// restricted (no "%%exec", "%%include", "%%installpath%%") and a message
// value in "$$setactualto", "$$setsender" or "$$setrecipient" stays one
// address (see AddressSafeValue). NoSubject: no Subject line. Subject, Recipient and From are at most 255
// characters. The caller writes the empty line and the body.
void WriteTemplateMessageHeader(TSMTPConnection& NewConn, std::string_view Template, TSMTPConnection& VarConn,
                                bool NameOnlyFrom, bool NoExec, bool NoSubject, TCustomWinSocket* Socket,
                                std::string& Subject, std::string& Recipient, std::string& From,
                                TTextFile& Output);

// Message is a whole message (header block, empty line, body). The first
// "$$setactualto", "$$setactualfrom", "$$setsubject", "$$setreplyto",
// "$$setmessageid", "$$setcontenttype" and "$$setpartboundary" of the body
// replace the first To, From, Subject, Reply-To, Message-Id and Content-Type
// fields of the header block where they stood (after the first line when
// missing; removed for an empty value). The body stays as it is.
void ApplyBodyDirectives(std::string& Message, TSMTPConnection* Conn);

} // namespace corvane
