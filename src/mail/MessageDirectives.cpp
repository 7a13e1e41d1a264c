#include "mail/MessageDirectives.h"

#include <vector>

#include "lib/MailAddresses.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"

namespace corvane {

namespace {

constexpr size_t DirectiveValueLimit = 255;
constexpr std::string_view DirectiveLineEnd = "\r\n";

// The raw values of Name's occurrences in Text (the first only, unless All).
std::vector<std::string> DirectiveValues(std::string_view Text, std::string_view Name, bool All) {
    std::vector<std::string> values;
    if (Name.empty()) return values;
    const std::string lower = LowerCaseA(Text);
    const std::string name = LowerCaseA(Name);
    size_t at = lower.find(name);
    while (at != std::string::npos) {
        const size_t close = Text.find("$$", at + 2);
        if (close == std::string_view::npos) break;
        const size_t start = at + name.size() + 1;
        values.emplace_back(close > start ? Text.substr(start, close - start) : std::string_view());
        if (!All) break;
        at = lower.find(name, at + 2);
    }
    return values;
}

std::string CutDirectiveValue(std::string S) {
    if (S.size() > DirectiveValueLimit) S.resize(DirectiveValueLimit);
    return S;
}

// How the variables of a directive's value are expanded.
enum class TDirectiveText : uint8_t {
    Server,   // the server's own template: every variable
    Owner,    // a sender's or a mailbox owner's text: restricted
    Address,  // such a text naming an envelope address: restricted, and a
              // value of the message stays one address
};

// Each value expanded on its own; with Safe it loses its line breaks, so
// it stays one header line.
std::vector<std::string> ExpandedDirectiveValues(std::string_view Text, TSMTPConnection* Conn, std::string_view Name,
                                                 bool All, bool Safe, TDirectiveText Kind = TDirectiveText::Server) {
    std::vector<std::string> values = DirectiveValues(Text, Name, All);
    for (std::string& v : values) {
        if (Conn && Kind == TDirectiveText::Address)
            v = ExpandSystemVariablesEncoded(*Conn, v, AddressSafeValue, /*EncodeServerValues=*/true,
                                             /*Restricted=*/true);
        else if (Conn)
            v = ExpandSystemVariables(*Conn, v, /*Restricted=*/Kind != TDirectiveText::Server, /*URLEncode=*/false);
        if (Safe) v = HeaderSafe(v);
    }
    return values;
}

// The first value as one header-line text; false when not found.
bool DirectiveHeaderValue(std::string_view Text, TSMTPConnection* Conn, std::string_view Name, std::string& Value,
                          TDirectiveText Kind = TDirectiveText::Server) {
    const std::vector<std::string> values = ExpandedDirectiveValues(Text, Conn, Name, false, /*Safe=*/true, Kind);
    if (values.empty()) return false;
    Value = CutDirectiveValue(values.front());
    return true;
}

bool FieldStartsLine(std::string_view Line, std::string_view Name) {
    return Line.size() >= Name.size() && LowerCaseA(Line.substr(0, Name.size())) == LowerCaseA(Name);
}

// The header block with its first field Name (continuation lines too)
// replaced by Name + Value + CR LF where it stood, or, without such a
// field, after the first line; an empty Value only removes the field.
void ReplaceHeaderLine(std::string& Block, std::string_view Name, std::string_view Value) {
    const std::string line = Value.empty() ? std::string() : std::string(Name) + std::string(Value) + "\r\n";
    const size_t colon = Name.find(':');
    const std::string_view name = colon == std::string_view::npos ? Name : Name.substr(0, colon + 1);
    size_t pos = 0;
    while (pos < Block.size()) {
        size_t end = Block.find('\n', pos);
        end = end == std::string::npos ? Block.size() : end + 1;
        const std::string_view current(Block.data() + pos, end - pos);
        if (current == "\r\n" || current == "\n") break;
        if (FieldStartsLine(current, name)) {
            size_t stop = end;
            while (stop < Block.size() && (Block[stop] == ' ' || Block[stop] == '\t')) {
                const size_t next = Block.find('\n', stop);
                stop = next == std::string::npos ? Block.size() : next + 1;
            }
            Block.replace(pos, stop - pos, line);
            return;
        }
        pos = end;
    }
    size_t first = Block.find('\n');
    first = first == std::string::npos ? Block.size() : first + 1;
    // A block left without fields starts with its empty line: a field put
    // after it would land in the body.
    const std::string_view head(Block.data(), first);
    if (head == "\r\n" || head == "\n") first = 0;
    Block.insert(first, line);
}

} // namespace

bool GetDirectiveValue(std::string_view Text, TSMTPConnection* Conn, std::string_view Name, bool All,
                       std::string& Value) {
    const std::vector<std::string> values = ExpandedDirectiveValues(Text, Conn, Name, All, /*Safe=*/false);
    Value.clear();
    if (values.empty()) return false;
    if (!All) {
        Value = CutDirectiveValue(values.front());
        return true;
    }
    for (const std::string& v : values) {
        Value += v;
        Value += DirectiveLineEnd;
    }
    Value = CutDirectiveValue(std::move(Value));
    return true;
}

void WriteTemplateMessageHeader(TSMTPConnection& NewConn, std::string_view Template, TSMTPConnection& VarConn,
                                bool NameOnlyFrom, bool NoExec, bool NoSubject, TCustomWinSocket* Socket,
                                std::string& Subject, std::string& Recipient, std::string& From,
                                TTextFile& Output) {
    std::string to = Recipient;
    std::string text;
    if (!Template.empty()) {
        LoadFileToString(Template, false, false, /*StripBOM=*/false, nullptr, text);
        if (text.empty()) text.assign(Template);
    }
    const bool directives = !text.empty() && text.find("$$") != std::string::npos;
    std::string extra, pendingType, v;
    bool typeGiven = false, idGiven = false;
    // A text that runs no program is a sender's or a mailbox owner's (an
    // automatic reply): its directives read no file and tell no install
    // path either, and an address it sets from the message stays one.
    const TDirectiveText kind = NoExec ? TDirectiveText::Owner : TDirectiveText::Server;
    const TDirectiveText address = NoExec ? TDirectiveText::Address : TDirectiveText::Server;
    if (directives) {
        if (!NoExec) {
            const std::vector<std::string> command = DirectiveValues(text, "$$exec", false);
            // Arguments are expanded one by one inside the run, never the
            // whole line: a value cannot add an argument or a program.
            if (!command.empty()) RunTemplateCommand(VarConn, command.front(), /*Capture=*/false, nullptr);
        }
        if (DirectiveHeaderValue(text, &VarConn, "$$setactualto", v, address)) to = v;
        if (DirectiveHeaderValue(text, &VarConn, "$$setactualfrom", v, kind)) {
            if (NameOnlyFrom && !v.empty() && v.find('@') == std::string::npos)
                From = "\"" + UnquoteString(v) + "\" <" + ExtractEmailAddress(From) + ">";
            else
                From = v;
        }
        if (DirectiveHeaderValue(text, &VarConn, "$$setsubject", v, kind)) Subject = v;
        if (DirectiveHeaderValue(text, &VarConn, "$$setreplyto", v, kind)) extra += "Reply-To: " + v + "\r\n";
        const std::vector<std::string> headers =
            ExpandedDirectiveValues(text, &VarConn, "$$setheader", true, /*Safe=*/true, kind);
        std::string joined;
        if (!headers.empty()) {
            // An empty value would be an empty line, ending the block.
            for (const std::string& h : headers)
                if (!TrimWhitespace(h).empty()) joined += h + "\r\n";
            joined = CutDirectiveValue(std::move(joined));
            while (!joined.empty() && joined.back() == '\r') joined.pop_back();
        }
        if (!joined.empty()) {
            // The joined lines already end with CR LF: a second one would
            // be an empty line, ending the header block early.
            if (joined.size() < 2 || joined.compare(joined.size() - 2, 2, DirectiveLineEnd) != 0)
                joined += DirectiveLineEnd;
            extra += joined;
            size_t pos = 0;
            std::string_view line;
            while (NextLine(joined, pos, line))
                if (StartsWithA(line, "Content-Transfer-Encoding: ") || StartsWithA(line, "Content-Type: "))
                    typeGiven = true;
        }
        if (DirectiveHeaderValue(text, &VarConn, "$$setmessageid", v, kind)) {
            extra += "Message-Id: " + v + "\r\n";
            idGiven = true;
        }
        if (DirectiveHeaderValue(text, &VarConn, "$$setcontenttype", v, kind)) {
            pendingType = "Content-Type: " + v;
            typeGiven = true;
        }
        if (DirectiveHeaderValue(text, &VarConn, "$$setpartboundary", v, kind)) {
            typeGiven = true;
            const std::string base = pendingType.empty() ? std::string("Content-Type: multipart/mixed") : pendingType;
            extra += TextBeforeChar(base, ';') + "; boundary=\"" + v + "\"\r\n";
            pendingType.clear();
        }
        if (!pendingType.empty()) extra += pendingType + "\r\n";
    }
    Subject = CutDirectiveValue(Subject);
    From = CutDirectiveValue(From);
    WriteMessageHeaders(Output, From, to, Subject, Socket, NoSubject, /*NoMessageId=*/idGiven,
                        /*WithContentType=*/!typeGiven, {});
    if (!extra.empty()) {
        if (typeGiven && ("\r\n" + extra).find("\r\nMIME-Version: 1.0\r\n") == std::string::npos)
            extra = "MIME-Version: 1.0\r\n" + extra;
        Write(Output, extra);
        Flush(Output);
    }
    if (directives) {
        if (DirectiveHeaderValue(text, &VarConn, "$$setsender", v, address)) NewConn.Public.From = v;
        if (DirectiveHeaderValue(text, &VarConn, "$$setrecipient", v, address)) Recipient = CutDirectiveValue(v);
    }
}

void ApplyBodyDirectives(std::string& Message, TSMTPConnection* Conn) {
    const size_t split = Message.find("\r\n\r\n");
    if (split == std::string::npos) return;
    std::string block = Message.substr(0, split + 4);
    const std::string body = Message.substr(split + 4);
    static const struct {
        std::string_view Directive;
        std::string_view Field;
    } fields[] = {
        {"$$setactualto", "To: "},          {"$$setactualfrom", "From: "},
        {"$$setsubject", "Subject: "},      {"$$setreplyto", "Reply-To: "},
        {"$$setmessageid", "Message-Id: "}, {"$$setcontenttype", "Content-Type: "},
        {"$$setpartboundary", "Content-Type: "},
    };
    for (const auto& f : fields) {
        std::string v;
        if (!DirectiveHeaderValue(body, Conn, f.Directive, v)) continue;
        v = TrimWhitespace(v);
        if (f.Directive == "$$setpartboundary") {
            std::string type = TrimWhitespace(TextBeforeChar(GetHeaderValue(block, "Content-Type: "), ';'));
            if (type.empty()) type = "multipart/mixed";
            v = type + "; boundary=\"" + v + "\"";
        }
        ReplaceHeaderLine(block, f.Field, v);
    }
    Message = block + body;
}

} // namespace corvane
