/*
 * Replaces the %%name%% variables of templates, message lines, address lists and command lines
 * with values of one SMTP connection and its message. The text is held as a list of pieces: Run
 * walks the Steps table and splits template pieces around each inserted value, then Finish undoes
 * escapes and removes "$$set" directives. The pieces are joined into text or built into a command
 * line. Since values stay separate pieces, they are not searched for markers, and encoding can
 * still tell them from template text. Run must come before Finish on the same TExpander, because
 * FKeep carries over.
 */
#include "mail/SystemVariables.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "lib/AnsiStrings.h"
#include "mail/AntiVirusUnit.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/NumberUnit.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/MessageAttachments.h"
#include "mail/SMTPConnection.h"
#include "net/DigestUnit.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Process-wide overrides, read at each use. A null clock and a zero limit mean that the system
// time and CommandTimeLimit apply, so both start out inactive.
std::atomic<TDateTime (*)()> ClockHook{nullptr};
std::atomic<uint32_t> TimeLimitHook{0};
std::atomic<bool> CommandsForbidden{false};

TDateTime CurrentTime() {
    TDateTime (*clock)() = ClockHook.load();
    return clock ? clock() : Now();
}

uint32_t TimeLimit() {
    const uint32_t t = TimeLimitHook.load();
    return t ? t : CommandTimeLimit;
}

// "%%include" files may include others; a file that includes itself ends
// here instead of exhausting the stack.
constexpr int32_t MaxIncludeDepth = 8;
// Counted in bytes. It bounds the alias, domain and extension values, the text of one "%%exec" and
// the unexpanded line given to RunTemplateCommand.
constexpr size_t ShortTextLimit = 255;

// One piece of the working text. Template text is searched for variables;
// an inserted value is opaque and never searched again.
enum class TPieceKind : uint8_t { Template, Value, ServerValue };
// ServerValue marks the install path and the caller's own account values, Value everything else
// that is inserted. The difference decides two things later: a Value in the program's name stops a
// command from being built, and Expand can leave ServerValue pieces unencoded.
struct TPiece {
    TPieceKind Kind = TPieceKind::Template;
    std::string Text;
    std::string Lower;  // Template pieces only
};
using TPieces = std::vector<TPiece>;

// Lower has to keep the length of Text, because a position found in Lower is used to cut Text.
// Code that shortens or rewrites Text of a template piece must do the same to Lower, as the
// replacing methods and Finish do.
TPiece TemplatePiece(std::string Text) {
    TPiece p;
    p.Lower = LowerCaseA(Text);
    p.Text = std::move(Text);
    return p;
}

// Lower stays empty here; the searches test Kind before they look at it, which is what keeps an
// inserted "%%from%%" from being expanded in turn.
TPiece ValuePiece(std::string Text, TPieceKind Kind = TPieceKind::Value) {
    TPiece p;
    p.Kind = Kind;
    p.Text = std::move(Text);
    return p;
}

std::string JoinPieces(const TPieces& Pieces) {
    size_t n = 0;
    for (const TPiece& p : Pieces) n += p.Text.size();
    std::string r;
    r.reserve(n);
    for (const TPiece& p : Pieces) r += p.Text;
    return r;
}

std::string Cut(std::string S, size_t Limit = ShortTextLimit) {
    if (S.size() > Limit) S.resize(Limit);
    return S;
}

// The text after the last "@", lower-cased; empty without "@".
std::string DomainAfterLastAt(std::string_view Address) {
    const size_t at = Address.rfind('@');
    return at == std::string_view::npos ? std::string() : LowerCaseA(Address.substr(at + 1));
}

std::string TwoDecimals(double Value) {
    std::string s;
    FloatToStrPrec(2, s, Value);
    return s;
}

// The display name of an address text: before the first "<", trimmed, one
// leading and one trailing double quote removed.
std::string DisplayName(std::string_view Text) {
    const size_t lt = Text.find('<');
    // Without a "<", or with nothing before it, the text is a bare address and has no name. The
    // quotes are taken off after trimming, so a blank between the closing quote and the "<" does
    // not keep the quote in the name.
    if (lt == std::string_view::npos || lt == 0) return {};
    std::string name = TrimWhitespace(Text.substr(0, lt));
    if (!name.empty() && name.front() == '"') name.erase(0, 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    return name;
}

// Argument Index of a function-like variable: split at blanks, runs of
// blanks counting as one.
std::string Arg(std::string_view Argument, int32_t Index) { return GetTokenCollapsed(Argument, Index, ' '); }

// A value placed into a program's argument: no quote (which would end the
// argument), no "|" (which would name an account) and no NUL.
std::string CommandArgumentText(std::string_view Value) {
    std::string r;
    r.reserve(Value.size());
    for (const char c : Value)
        if (c != '"' && c != '|' && c != '\0') r += c;
    return r;
}

// Builds the command line of pieces: template text is split into
// arguments as the process starter splits a command line; values join the
// argument they stand in. Each argument is written quoted, so the starter
// takes it back whole. Empty when there is no program or the program's
// name holds a message value.
std::string BuildCommandLine(const TPieces& Pieces) {
    struct TArg {
        std::string Text;
        bool FromMessage = false;
    };
    // The argument being filled is args.back(), and "open" says whether the next character
    // continues it. All the flags outlive a piece, so an argument or a quoted stretch may begin in
    // template text, take in a value and end in later template text.
    std::vector<TArg> args;
    std::string account;
    bool open = false, quoted = false, inAccount = false;
    for (const TPiece& p : Pieces) {
        // Once the template has written "|", the rest of the pieces belongs to the account and is
        // no longer split into arguments. Values still lose their quotes, bars and NULs here.
        if (inAccount) {
            account += p.Kind == TPieceKind::Template ? p.Text : CommandArgumentText(p.Text);
            continue;
        }
        // Blanks inside a value do not split it. The template "prog -s%%subject%% x" with the
        // subject "a b" gives the three arguments "prog", "-sa b" and "x"; with a blank after "-s"
        // the value would be an argument of its own.
        if (p.Kind != TPieceKind::Template) {
            if (!open) args.emplace_back();
            open = true;
            args.back().Text += CommandArgumentText(p.Text);
            if (p.Kind == TPieceKind::Value) args.back().FromMessage = true;
            continue;
        }
        for (size_t i = 0; i < p.Text.size(); ++i) {
            const char c = p.Text[i];
            // Tested before the quote state, so a "|" written by the template starts the account
            // even within double quotes.
            if (c == '|') {
                // The account of the run, as the template wrote it.
                inAccount = true;
                account = p.Text.substr(i);
                break;
            }
            if (quoted) {
                if (c == '"')
                    quoted = false;
                else
                    args.back().Text += c;
                continue;
            }
            // Blanks and control characters end an argument but do not begin one, so a run of them
            // yields no empty arguments. An empty pair of quotes does yield one, since the opening
            // quote has already added it.
            if (static_cast<unsigned char>(c) <= ' ') {
                open = false;
                continue;
            }
            if (!open) args.emplace_back();
            open = true;
            if (c == '"')
                quoted = true;
            else
                args.back().Text += c;
        }
    }
    // FromMessage is set for Value pieces only, so a program path built from the install path is
    // accepted, while a single value from the message within the first argument makes the result
    // empty. RunCommandLine answers false to an empty line.
    if (args.empty() || args.front().Text.empty() || args.front().FromMessage) return {};
    std::string line;
    for (const TArg& a : args) {
        if (!line.empty()) line += ' ';
        line += '"' + a.Text + '"';
    }
    return line + account;
}

// Output and ExitCode are reset before anything can fail, so a refused or failed run leaves empty
// output and, when nothing was started, -1. The "%%exec" step relies on this: its variable then
// expands to nothing instead of to an earlier result.
bool RunCommandLine(const std::string& Line, bool Capture, std::string* Output, int32_t* ExitCode = nullptr) {
    if (Output) Output->clear();
    if (ExitCode) *ExitCode = -1;
    if (Line.empty() || CommandsForbidden.load()) return false;
    int32_t local = 0;
    int32_t& exitCode = ExitCode ? *ExitCode : local;
    if (Capture) {
        std::string out;
        const bool ok = RunProcessCaptureOutput(Line, exitCode, /*ShowWindow=*/0, out, TimeLimit(),
                                                /*CallHook=*/false, {}, /*UTF8Names=*/false, /*PollOutput=*/true,
                                                CommandOutputLimit);
        // A program ended at the limit has failed: what it wrote is dropped.
        if (ok && Output) *Output = std::move(out);
        return ok;
    }
    // Without capture, an exit code of -1 counts as failure even when the process was started,
    // because -1 is also the value that stands for "no exit code".
    const bool ran = RunProcess(Line, exitCode, /*ShowWindow=*/0, TimeLimit());
    if (ExitCode) *ExitCode = exitCode;
    return ran && exitCode != -1;
}

// Marker is only a view, so the text behind it must outlive the expansion; the callers here use
// string literals. It has to be lower case because it is compared with the lower-cased template.
struct TExtraVariable {
    std::string_view Marker;  // lower case, with both "%%"
    std::string Value;
};

// Serves one text: the header cache, the FKeep flag and the file name for "%%include_base64"
// belong to a single expansion. Conn is held by reference and must outlive the object.
class TExpander {
public:
    TExpander(TSMTPConnection& Conn, bool URLEncode, bool Restricted, TTextFile* Output, int32_t Depth)
        : FConn(Conn), FURLEncode(URLEncode), FRestricted(Restricted), FOutput(Output), FDepth(Depth) {}

    // Expands Text into Pieces; false when a "%%include_base64" line went
    // to the output file.
    bool Run(std::string_view Text, TPieces& Pieces, const std::vector<TExtraVariable>* Extra, bool NoCommands);
    // Finishing steps on the pieces: the "%%\" escape and "$$set" removal.
    bool Finish(std::string_view Text, TPieces& Pieces);

    // The value of a plain variable by its name (lower case, no "%%");
    // false when there is no such variable or it is not expanded here.
    bool PlainValue(std::string_view Name, std::string& Value);

private:
    TSMTPConnection& FConn;
    bool FURLEncode;
    bool FRestricted;
    TTextFile* FOutput;
    int32_t FDepth;
    // Whether the caller should still write the line. It goes from true to false when a "$$set"
    // directive was removed or when Run has already written the line for "%%include_base64", and
    // nothing sets it back.
    bool FKeep = true;
    // Filled by the callback in Run and used only after ReplaceFunction has returned, because the
    // text around the variable must be in its final pieces before it is written out.
    std::string FBase64File;

    bool FHeaderRead = false;
    std::string FHeader;

    const std::string& Header();
    std::string HeaderField(std::string_view Name, int32_t Mode = hdUTF8);
    std::string FromHeader() { return HeaderField("From: "); }
    std::string ToHeader() { return HeaderField("To: "); }
    std::string Body(int32_t Limit, std::string_view Filter);
    std::vector<std::string> EnvelopeRecipients(bool OriginalFirst);
    std::string ForwardRecipients(std::string_view Argument, int32_t Which);
    std::string BccRecipients();
    std::string HeaderBlock();
    std::string CurrentRecipient();
    std::string Extension(bool WithSeparator);
    std::string UniqueID();
    std::string SourceValue(std::string_view Source);
    std::string Include(std::string_view FileName);

    std::string Insertable(std::string Value) const { return FURLEncode ? URLEncode(Value) : Value; }
    void ReplacePlain(TPieces& Pieces, std::string_view Marker, const std::function<bool(std::string&)>& Compute,
                      TPieceKind Kind = TPieceKind::Value);
    // Calls Compute for each occurrence of Prefix with its argument pieces;
    // Compute fills the value (false: the occurrence is removed and the
    // loop ends, for "%%include_base64").
    void ReplaceFunction(TPieces& Pieces, std::string_view Prefix,
                         const std::function<bool(const TPieces&, std::string&)>& Compute);
};

const std::string& TExpander::Header() {
    if (!FHeaderRead) {
        // Set before the read, so that a message whose header cannot be read is tried once and
        // then treated as having an empty header, not opened again for each variable.
        FHeaderRead = true;
        if (!ReadRawHeader(FConn.FileName.Str(), FHeader)) FHeader.clear();
    }
    return FHeader;
}

std::string TExpander::HeaderField(std::string_view Name, int32_t Mode) {
    const std::string raw = GetHeaderValueEx(Header(), Name, hvFirst);
    return raw.empty() ? raw : DecodeHeaderText(raw, Mode);
}

std::string TExpander::Body(int32_t Limit, std::string_view Filter) {
    std::string text;
    int32_t cursor = 0;
    GetMessageBodyText(FConn.FileName.Str(), text, Limit, cursor, Filter, nullptr, 0, false, false, nullptr, false,
                       false, nullptr, nullptr);
    return text;
}

std::vector<std::string> TExpander::EnvelopeRecipients(bool OriginalFirst) {
    // The list and its count have to come from the same source: indexing the current recipients
    // with the count of the original ones would run past or fall short of the list. The original
    // list is used only when it is asked for and not empty.
    const bool original = OriginalFirst && !FConn.OriginalRecipient.empty();
    const std::string& list = original ? FConn.OriginalRecipient : FConn.Recipient;
    const int32_t count = original ? FConn.Public.OriginalRecipients : FConn.Public.Recipients;
    std::vector<std::string> items;
    for (int32_t i = 0; i < count; ++i) items.push_back(GetRecipientItem(list, i));
    return items;
}

// Which: 0 every recipient, 1 those with an account here or in a domain
// that forwards unknown recipients, 2 those of the listed domains.
std::string TExpander::ForwardRecipients(std::string_view Argument, int32_t Which) {
    // The first argument is the relay put in front of each address, the second, for kind 2, a list
    // of domains separated by ";". Each entry is written as "@relay:address;", and the last ";" is
    // taken off at the end.
    const std::string target = Arg(Argument, 0);
    TStringArray domains;
    if (Which == 2) SplitToArray(Arg(Argument, 1), ';', domains, /*TrimAndSkipEmpty=*/true);
    std::string r;
    for (const std::string& item : EnvelopeRecipients(false)) {
        const std::string address = ExtractEmailAddress(item);
        const std::string domain = DomainAfterLastAt(address);
        // A recipient without an account here still counts as local when the configuration of its
        // domain can be loaded and forwards unknown users. A domain whose configuration does not
        // load is left out.
        if (Which == 1 && !AccountExists(address)) {
            TDomainConfig config;
            if (!LoadDomainConfig(domain, config) || config.Administrator.UnknownUsersForward != uutForward) continue;
        }
        if (Which == 2 && std::find(domains.begin(), domains.end(), domain) == domains.end()) continue;
        r += "@" + target + ":" + address + ";";
    }
    if (!r.empty()) r.pop_back();
    return r;
}

// Takes the envelope recipients that appear in neither the To nor the Cc header. The original
// envelope is preferred, so a later change of the current recipient list does not alter the
// answer. Unlike the forward lists, the result keeps a ";" after its last address.
std::string TExpander::BccRecipients() {
    TAnsiStringList visible;
    SplitAddressList(GetHeaderValueEx(Header(), "To: ", hvFirst), &visible, nullptr, false, /*Normalise=*/true,
                     true);
    TAnsiStringList cc;
    SplitAddressList(GetHeaderValueEx(Header(), "Cc: ", hvFirst), &cc, nullptr, false, true, true);
    for (int32_t i = 0; i < cc.GetCount(); ++i) visible.Add(cc.Get(i));
    std::string r;
    for (const std::string& item : EnvelopeRecipients(true)) {
        const std::string address = ExtractEmailAddress(item, /*Bare=*/false);
        if (visible.IndexOf(address) < 0) r += address + ";";
    }
    return r;
}

std::string TExpander::HeaderBlock() {
    std::string r;
    size_t pos = 0;
    std::string_view line;
    const std::string& header = Header();
    while (NextLine(header, pos, line)) {
        // The empty line ends the header, so it is not part of the value; each line that is
        // returned gets CRLF whatever ending it was read with.
        if (line.empty()) break;
        r.append(line);
        r += "\r\n";
    }
    return r;
}

std::string TExpander::CurrentRecipient() {
    return ExtractEmailAddress(GetRecipientItem(FConn.Recipient, FConn.CurrentRecipient));
}

// With "+" as the separator, the mailbox "ann+news" gives "+news" or, without the separator,
// "news". The split is at the first separator, so "ann+a+b" gives "a+b". A separator of 0 turns
// the feature off.
std::string TExpander::Extension(bool WithSeparator) {
    const char separator = MailSettings().SubAddressSeparator;
    if (separator == 0) return {};
    const std::string local = GetAddressLocalPart(CurrentRecipient());
    const size_t at = local.find(separator);
    if (at == std::string::npos) return {};
    return Cut((WithSeparator ? std::string(1, separator) : std::string()) + local.substr(at + 1));
}

// The random number keeps two identifiers made within the same second apart. ReplacePlain computes
// a value once per expansion, so repeated uses in one text share an identifier, while a message
// file expanded line by line gets a new one for each line that uses the variable.
std::string TExpander::UniqueID() {
    uint32_t random = 0;
    GetSystemRandom(&random, sizeof random);
    const std::string stamp = FormatDateTimeA("yyyy/mm/dd hh:nn:ss", CurrentTime()) + std::to_string(random);
    return MD5String(stamp, /*Hex=*/true);
}

std::string TExpander::SourceValue(std::string_view Source) {
    // Only a plain variable can be a source: the source may hold message
    // text, which must not name a program or a file. Its value is taken
    // unencoded, so that URL encoding applies once, to the result.
    std::string value;
    // Naming a variable without its "%%" marks lets its value be taken whole. Put in as
    // "%%subject%%", the value would be split at its blanks together with the other arguments, and
    // a subject of two words would shift them all by one.
    if (PlainValue(LowerCaseA(Source), value)) return value;
    return std::string(Source);
}

std::string TExpander::Include(std::string_view FileName) {
    bool incomplete = true;
    std::string data;
    LoadFileToString(FileName, false, false, false, &incomplete, data);
    // A file that could not be loaded completely is represented by its name, so a partly read file
    // is not inserted.
    if (incomplete) return std::string(FileName);
    std::string r;
    size_t pos = 0;
    std::string_view line;
    while (NextLine(data, pos, line)) {
        // The inner expander does no URL encoding, because the outer one encodes the finished
        // result once. It has no output file either, so "%%include_base64" within an included file
        // stays as written. The depth grows by one here, and Run stops expanding "%%include" at
        // MaxIncludeDepth.
        TExpander inner(FConn, false, false, nullptr, FDepth + 1);
        TPieces pieces;
        inner.Run(line, pieces, nullptr, false);
        inner.Finish(line, pieces);
        std::string expanded = JoinPieces(pieces);
        // A leading dot is doubled as SMTP message data requires, where a line holding a single
        // dot ends the message. The test is made on the expanded line, since a value can bring the
        // dot.
        if (!expanded.empty() && expanded.front() == '.') r += '.';
        r += expanded;
        r += "\r\n";
    }
    return r;
}

// Compute runs at the first occurrence found and its result is used for all of them, so a costly
// or changing value is obtained once. When it reports that there is no value, the markers stay in
// the text as written.
void TExpander::ReplacePlain(TPieces& Pieces, std::string_view Marker, const std::function<bool(std::string&)>& Compute,
                             TPieceKind Kind) {
    bool computed = false, present = false;
    std::string value;
    for (size_t i = 0; i < Pieces.size(); ++i) {
        if (Pieces[i].Kind != TPieceKind::Template) continue;
        const size_t at = Pieces[i].Lower.find(Marker);
        if (at == std::string::npos) continue;
        if (!computed) {
            computed = true;
            present = Compute(value);
            if (present) value = Insertable(std::move(value));
        }
        if (!present) return;
        TPiece& p = Pieces[i];
        // The rest is copied out before the head is cut. The piece then becomes three: the text
        // before the marker, the value, and the text after it. For "a%%to%%b" these are "a", the
        // To text and "b", and the loop goes on with "b".
        TPiece after = TemplatePiece(p.Text.substr(at + Marker.size()));
        p.Text.resize(at);
        p.Lower.resize(at);
        Pieces.insert(Pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, ValuePiece(value, Kind));
        Pieces.insert(Pieces.begin() + static_cast<std::ptrdiff_t>(i) + 2, std::move(after));
        ++i;  // the next turn looks at the rest
    }
}

// Each turn replaces the first remaining occurrence and then searches from the start again. This
// ends because the inserted value is opaque and the text before and after it stays in separate
// pieces, so no new prefix can form across the join.
void TExpander::ReplaceFunction(TPieces& Pieces, std::string_view Prefix,
                                const std::function<bool(const TPieces&, std::string&)>& Compute) {
    for (;;) {
        size_t first = 0, at = std::string::npos;
        for (; first < Pieces.size(); ++first) {
            if (Pieces[first].Kind != TPieceKind::Template) continue;
            at = Pieces[first].Lower.find(Prefix);
            if (at != std::string::npos) break;
        }
        if (at == std::string::npos) return;
        // The argument runs to the next "%" of template text; values in
        // between belong to it.
        TPieces argument;
        size_t last = first, close = std::string::npos;
        // Trace for "a%%copy subject 0 3%%b": the prefix is found at 1 and is 7 long, so the
        // argument starts at 8; the "%" is found at 19, the argument is "subject 0 3", and the
        // remaining text starts at 21 with "b".
        size_t from = at + Prefix.size();
        for (; last < Pieces.size(); ++last, from = 0) {
            const TPiece& p = Pieces[last];
            if (p.Kind != TPieceKind::Template) {
                argument.push_back(p);
                continue;
            }
            close = p.Text.find('%', from);
            // The argument is handed over as pieces and not as joined text, so that the "%%exec"
            // step still knows which parts are values when it builds the command line.
            argument.push_back(TemplatePiece(p.Text.substr(from, close == std::string::npos ? std::string::npos
                                                                                            : close - from)));
            if (close != std::string::npos) break;
        }
        if (close == std::string::npos) return;  // unterminated: stays as written
        std::string value;
        const bool insert = Compute(argument, value);
        // The "%" and the character after it end the variable.
        const size_t end = std::min(close + 2, Pieces[last].Text.size());
        // Copied before the head is resized, because the opening and the closing marks are often
        // in the same piece and the resize would cut this text away. The minimum covers a lone "%"
        // at the very end of the piece.
        TPiece after = TemplatePiece(Pieces[last].Text.substr(end));
        TPiece& head = Pieces[first];
        head.Text.resize(at);
        head.Lower.resize(at);
        Pieces.erase(Pieces.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                     Pieces.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        auto pos = Pieces.begin() + static_cast<std::ptrdiff_t>(first) + 1;
        if (insert) pos = Pieces.insert(pos, ValuePiece(Insertable(std::move(value)))) + 1;
        Pieces.insert(pos, std::move(after));
        if (!insert) return;
    }
}

// Names are compared exactly, so callers pass them in lower case. Both the Steps table and
// SourceValue look values up here. Returning false leaves the marker visible in the text, while
// returning true with an empty V removes it, as happens for the auth variables on a connection
// without authentication.
bool TExpander::PlainValue(std::string_view Name, std::string& V) {
    const TSMTPPublicBlock& p = FConn.Public;
    auto is = [&](std::string_view N) { return Name == N; };
    if (is("installpath")) {
        if (FRestricted) return false;
        V = GetInstallPath();
    } else if (is("from")) {
        V = FromHeader();
    } else if (is("to")) {
        V = ToHeader();
    } else if (is("sender")) {
        V = p.From.Str();
    } else if (is("auth_email")) {
        V = p.Auth ? ExtractEmailAddress(p.LocalUserEmail.View()) : std::string();
    } else if (is("auth_username")) {
        V = p.Auth ? p.LocalUser.MailBox.Str() : std::string();
    } else if (is("secure_connection")) {
        V = p.SSL ? "1" : "0";
    } else if (is("recipient")) {
        V = FConn.Recipient;
    } else if (is("bcc_recipient")) {
        // Addresses compare without regard to case.
        V = BccRecipients();
    } else if (is("current_recipient")) {
        V = CurrentRecipient();
    } else if (is("from_email")) {
        V = ExtractEmailAddress(FromHeader());
    } else if (is("to_email")) {
        ReformatAddressList(ExtractEmailAddress(ToHeader()), "; ", V);
    } else if (is("sender_email")) {
        V = ExtractEmailAddress(p.From.View());
    } else if (is("recipient_email")) {
        V = ExtractEmailAddress(GetRecipientItem(FConn.Recipient, 0));
    } else if (is("message-id")) {
        V = HeaderField("Message-Id: ", hdRaw);
    } else if (is("messagefile")) {
        V = FConn.FileName.Str();
    } else if (is("virusname")) {
        V = FConn.VirusName.Str();
    } else if (is("subject")) {
        V = HeaderField("Subject: ");
    } else if (is("temp")) {
        V = FConn.Temp;
    } else if (is("virusdbdate")) {
        // Without an engine that reports its database the variable stays.
        if (!GetVirusDBDate(V)) return false;
    } else if (is("spamprobability")) {
        // BayesianProb is kept in hundredths of a percent: 9900 gives 0.99 as a probability and,
        // below, 99 as a percentage. The spam score is likewise divided by 100, so 450 reads as
        // 4.5.
        V = TwoDecimals(p.BayesianProb / 10000.0);
    } else if (is("spampercentage")) {
        V = TwoDecimals(p.BayesianProb / 100.0);
    } else if (is("spamhits") || is("spamscore")) {
        V = TwoDecimals(ClampSpamScore(p.SpamHits) / 100.0);
    } else if (is("spamreason")) {
        const uint16_t reason = GetMessageSpamReason(FConn);
        FormatSpamReasons(reason, FConn, GetMessageSpamBypass(FConn), V, -1);
    } else if (is("from_alias")) {
        V = Cut(GetAddressLocalPart(ExtractEmailAddress(FromHeader())));
    } else if (is("extension")) {
        V = Extension(true);
    } else if (is("extensionnosep")) {
        V = Extension(false);
    } else if (is("sender_alias")) {
        V = Cut(GetAddressLocalPart(ExtractEmailAddress(p.From.View())));
    } else if (is("from_domain")) {
        V = Cut(DomainAfterLastAt(ExtractEmailAddress(FromHeader())));
    } else if (is("sender_domain")) {
        V = Cut(DomainAfterLastAt(ExtractEmailAddress(p.From.View())));
    } else if (is("to_alias")) {
        V = Cut(GetAddressLocalPart(ExtractEmailAddress(ToHeader())));
    } else if (is("recipient_alias")) {
        V = Cut(GetAddressLocalPart(ExtractEmailAddress(GetRecipientItem(FConn.Recipient, 0))));
    } else if (is("to_domain")) {
        V = Cut(DomainAfterLastAt(ExtractEmailAddress(ToHeader())));
    } else if (is("recipient_domain")) {
        std::string address = ExtractEmailAddress(GetRecipientItem(FConn.Recipient, 0));
        // Without a usable recipient address the domain with index 0 stands in, so that this
        // variable still names a domain; the "@" is put in front because the domain is taken from
        // after the last "@".
        if (address.empty()) address = "@" + GetDomainName(0);
        V = Cut(DomainAfterLastAt(address));
    } else if (is("from_name")) {
        V = DisplayName(FromHeader());
    } else if (is("to_name")) {
        V = DisplayName(ToHeader());
    } else if (is("date")) {
        V = FormatDateTimeA("ddddd", CurrentTime());
    } else if (is("time")) {
        V = FormatDateTimeA("tt", CurrentTime());
    } else if (is("size")) {
        V = TwoDecimals(p.Size / 1024.0);
    } else if (is("ip")) {
        GetRemoteIP(FConn, V);
    } else if (is("port")) {
        GetRemotePort(FConn, V);
    } else if (is("local_ip")) {
        GetLocalIP(FConn, V);
    } else if (is("local_port")) {
        GetLocalPort(FConn, V);
    } else if (is("uniqueid")) {
        V = UniqueID();
    } else if (is("header")) {
        V = HeaderBlock();
    } else if (is("body")) {
        V = Body(65536, {});
    } else if (is("body_html")) {
        V = Body(65536, "text/html");
    } else if (is("attachmentnames")) {
        V = GetAttachmentNames(FConn);
    } else {
        return false;
    }
    return true;
}

// The plain variables and the function-like ones in their order of
// evaluation; a function-like entry starts with a blank-free prefix mark.
enum class TStep : uint8_t {
    Plain, ForwardAll, ForwardLocal, ForwardDomain, RFC822Date, BodyHTMLBytes, BodyBytes, HeaderField, Delete, Copy,
    FormatDateTime, StrReplace, CharEscape, Include, IncludeBase64, Exec
};
struct TStepEntry {
    TStep Step;
    std::string_view Text;  // the name of a plain variable, the prefix of a function-like one
};
// Order matters: a variable can stand in the argument of a function only when its own entry comes
// earlier, since by then it has become a value and its "%" no longer ends the argument. "%%exec"
// is last and can therefore take the results of all the others. A new plain entry also needs a
// branch in PlainValue under the same name, and a new function-like one a case in Run; both texts
// must be lower case.
constexpr TStepEntry Steps[] = {
    {TStep::Plain, "installpath"}, {TStep::Plain, "from"}, {TStep::Plain, "to"}, {TStep::Plain, "sender"},
    {TStep::Plain, "auth_email"}, {TStep::Plain, "auth_username"}, {TStep::Plain, "secure_connection"},
    {TStep::ForwardAll, "%%forward_recipients "}, {TStep::ForwardLocal, "%%forward_local_recipients "},
    {TStep::ForwardDomain, "%%forward_domain_recipients "}, {TStep::Plain, "recipient"},
    {TStep::Plain, "bcc_recipient"}, {TStep::Plain, "current_recipient"}, {TStep::Plain, "from_email"},
    {TStep::Plain, "to_email"}, {TStep::Plain, "sender_email"}, {TStep::Plain, "recipient_email"},
    {TStep::Plain, "message-id"}, {TStep::Plain, "messagefile"}, {TStep::Plain, "virusname"},
    {TStep::Plain, "subject"}, {TStep::Plain, "temp"}, {TStep::Plain, "virusdbdate"},
    {TStep::Plain, "spamprobability"}, {TStep::Plain, "spampercentage"}, {TStep::Plain, "spamhits"},
    {TStep::Plain, "spamscore"}, {TStep::Plain, "spamreason"}, {TStep::Plain, "from_alias"},
    {TStep::Plain, "extension"}, {TStep::Plain, "extensionnosep"}, {TStep::Plain, "sender_alias"},
    {TStep::Plain, "from_domain"}, {TStep::Plain, "sender_domain"}, {TStep::Plain, "to_alias"},
    {TStep::Plain, "recipient_alias"}, {TStep::Plain, "to_domain"}, {TStep::Plain, "recipient_domain"},
    {TStep::Plain, "from_name"}, {TStep::Plain, "to_name"}, {TStep::Plain, "date"},
    {TStep::RFC822Date, "%%rfc822_date"}, {TStep::Plain, "time"}, {TStep::Plain, "size"}, {TStep::Plain, "ip"},
    {TStep::Plain, "port"}, {TStep::Plain, "local_ip"}, {TStep::Plain, "local_port"}, {TStep::Plain, "uniqueid"},
    {TStep::Plain, "header"}, {TStep::Plain, "body"}, {TStep::Plain, "body_html"},
    {TStep::BodyHTMLBytes, "%%body_html "}, {TStep::BodyBytes, "%%body "}, {TStep::HeaderField, "%%header "},
    {TStep::Plain, "attachmentnames"}, {TStep::Delete, "%%delete "}, {TStep::Copy, "%%copy "},
    {TStep::FormatDateTime, "%%formatdatetime "}, {TStep::StrReplace, "%%strreplace "},
    {TStep::CharEscape, "%%charescape "}, {TStep::Include, "%%include "},
    {TStep::IncludeBase64, "%%include_base64 "}, {TStep::Exec, "%%exec"},
};

bool TExpander::Run(std::string_view Text, TPieces& Pieces, const std::vector<TExtraVariable>* Extra,
                    bool NoCommands) {
    Pieces.clear();
    Pieces.push_back(TemplatePiece(std::string(Text)));
    // Markers exist only in the text as given: a variable absent from it
    // cannot appear later.
    const std::string lower = LowerCaseA(Text);
    std::string marker;
    for (const TStepEntry& e : Steps) {
        if (e.Step == TStep::Plain) {
            marker = "%%";
            marker += e.Text;
            marker += "%%";
            // A variable that the text does not name costs only this search: its value is not
            // computed, so the message file is not read for it.
            if (lower.find(marker) == std::string::npos) continue;
            const TPieceKind kind = e.Text == "installpath" ? TPieceKind::ServerValue : TPieceKind::Value;
            ReplacePlain(
                Pieces, marker, [&](std::string& v) { return PlainValue(e.Text, v); }, kind);
            continue;
        }
        if (lower.find(e.Text) == std::string::npos) continue;
        const bool command = e.Step == TStep::Include || e.Step == TStep::IncludeBase64 || e.Step == TStep::Exec;
        // In restricted mode the three variables that read files or start programs are skipped and
        // remain in the text as written, as PlainValue does with the install path.
        if (command && FRestricted) continue;
        if (e.Step == TStep::Include && FDepth >= MaxIncludeDepth) continue;
        // Without an output file "%%include_base64" stays as written.
        if (e.Step == TStep::IncludeBase64 && !FOutput) continue;
        if (e.Step == TStep::Exec && NoCommands) continue;
        ReplaceFunction(Pieces, e.Text, [&](const TPieces& ArgPieces, std::string& V) {
            const std::string a = JoinPieces(ArgPieces);
            switch (e.Step) {
            case TStep::ForwardAll: V = ForwardRecipients(a, 0); break;
            case TStep::ForwardLocal: V = ForwardRecipients(a, 1); break;
            case TStep::ForwardDomain: V = ForwardRecipients(a, 2); break;
            case TStep::RFC822Date:
                // The optional argument shifts the time by seconds. Times are counted in days, so
                // 3600 adds 3600 / 86400, which is one hour.
                DateTimeToRFC822(CurrentTime() + StrToNum(Arg(a, 0)) / 86400.0, false, V);
                break;
            case TStep::BodyHTMLBytes: V = Body(StrToNum(Arg(a, 0)), "text/html"); break;
            case TStep::BodyBytes: V = Body(StrToNum(Arg(a, 0)), {}); break;
            case TStep::HeaderField: {
                std::string name = Arg(a, 0);
                // The colon may be left out in the template: both "subject" and "subject:" become
                // "subject: ", the form in which HeaderField expects a name.
                if (name.empty() || name.back() != ':') name += ':';
                V = HeaderField(name + " ", hdRaw);
                break;
            }
            case TStep::Delete:
            case TStep::Copy: {
                std::string name = Arg(a, 0);
                if (name.empty() || name.back() != ':') name += ':';
                V = HeaderField(name + " ");
                const int32_t start = StrToNum(Arg(a, 1));
                const int32_t count = StrToNum(Arg(a, 2));
                // Positions in the template count from 0. For the header text "Hello", "%%delete"
                // with 1 and 3 leaves "Ho", while "%%copy" adds one to the start because CopyA
                // counts from 1. A negative start leaves the header text whole, and a deletion
                // starting beyond the end changes nothing.
                if (start < 0) break;
                if (e.Step == TStep::Copy) {
                    V = CopyA(V, start + 1, count);
                } else if (count > 0 && static_cast<size_t>(start) < V.size()) {
                    V.erase(static_cast<size_t>(start), static_cast<size_t>(count));
                }
                break;
            }
            case TStep::FormatDateTime: V = FormatDateTimeA(TrimWhitespace(a), CurrentTime()); break;
            case TStep::StrReplace: {
                V = SourceValue(Arg(a, 0));
                const std::string from = Arg(a, 1);
                // An empty search text is skipped and the source goes through unchanged.
                if (!from.empty()) StrReplace(V, from, Arg(a, 2), StrToNum(Arg(a, 3)) != 0, true);
                break;
            }
            case TStep::CharEscape: {
                const std::string source = SourceValue(Arg(a, 0));
                const std::string escape = Arg(a, 1);
                const std::string chars = Arg(a, 2);
                V.clear();
                for (const char c : source) {
                    if (chars.find(c) != std::string::npos) V += escape;
                    V += c;
                }
                break;
            }
            case TStep::Include: V = Include(TrimWhitespace(a)); break;
            case TStep::IncludeBase64:
                FKeep = false;
                FBase64File = TrimWhitespace(a);
                return false;
            case TStep::Exec: {
                TPieces command;
                size_t used = 0;
                // The limit applies to all pieces together, so long values cannot make the command
                // grow without bound. With pieces of 200 and 100 bytes, the second is cut to 55.
                // Cutting piece by piece keeps the kinds that BuildCommandLine needs.
                for (const TPiece& p : ArgPieces) {
                    if (used >= ShortTextLimit) break;
                    TPiece q = p;
                    q.Text = Cut(q.Text, ShortTextLimit - used);
                    used += q.Text.size();
                    command.push_back(std::move(q));
                }
                RunCommandLine(BuildCommandLine(command), true, &V);
                break;
            }
            default: break;
            }
            return true;
        });
        // FKeep can be false at this point only because the callback just found a complete
        // "%%include_base64". The flush puts the line's own text into the file ahead of the
        // encoded content.
        if (e.Step == TStep::IncludeBase64 && !FKeep) {
            // The line as it stands goes out first, then the file; the
            // caller drops the line.
            Write(*FOutput, JoinPieces(Pieces));
            Flush(*FOutput);
            Base64EncodeFile(*FOutput, FBase64File, nullptr, false);
        }
    }
    if (Extra) {
        // The caller's own values (an account's paths and aliases), not the
        // message's: an encoding of message values leaves them whole.
        for (const TExtraVariable& x : *Extra) {
            if (lower.find(x.Marker) == std::string::npos) continue;
            ReplacePlain(
                Pieces, x.Marker,
                [&](std::string& v) {
                    v = x.Value;
                    return true;
                },
                TPieceKind::ServerValue);
        }
    }
    return FKeep;
}

bool TExpander::Finish(std::string_view Text, TPieces& Pieces) {
    for (TPiece& p : Pieces) {
        // "%%\from%%" is how a template shows "%%from%%" literally. This has to wait until Run is
        // done, or the restored marker would be expanded; within values the sequence is left
        // alone.
        if (p.Kind != TPieceKind::Template || p.Text.find("%%\\") == std::string::npos) continue;
        StrReplace(p.Text, "%%\\", "%%", true, true);
        p.Lower = LowerCaseA(p.Text);
    }
    // Looks at the text as given and not at the pieces: a directive counts only when the template
    // wrote it, so a "$$set" within a message value does not cause the line to be dropped.
    if (Text.find("$$") == std::string_view::npos) return FKeep;
    // "$$set" directives go whole, up to the next "$" of template text and
    // the character after it.
    for (;;) {
        size_t first = 0, at = std::string::npos;
        for (; first < Pieces.size(); ++first) {
            if (Pieces[first].Kind != TPieceKind::Template) continue;
            at = Pieces[first].Lower.find("$$set");
            if (at != std::string::npos) break;
        }
        if (at == std::string::npos) break;
        // The search starts after the five characters of "$$set". For "$$setx$$b" the closing "$"
        // is at 6, so the text continues at 8 with "b". Values standing inside the directive are
        // erased along with it, and a directive without a closing "$" stays as written.
        size_t last = first, close = std::string::npos, from = at + 5;
        for (; last < Pieces.size(); ++last, from = 0) {
            if (Pieces[last].Kind != TPieceKind::Template) continue;
            close = Pieces[last].Text.find('$', from);
            if (close != std::string::npos) break;
        }
        if (close == std::string::npos) break;
        const size_t end = std::min(close + 2, Pieces[last].Text.size());
        TPiece after = TemplatePiece(Pieces[last].Text.substr(end));
        Pieces[first].Text.resize(at);
        Pieces[first].Lower.resize(at);
        Pieces.erase(Pieces.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                     Pieces.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        Pieces.insert(Pieces.begin() + static_cast<std::ptrdiff_t>(first) + 1, std::move(after));
        FKeep = false;
    }
    return FKeep;
}

// The common path of the public functions that return text. EncodeValue is applied to the finished
// pieces, so it changes what was inserted and leaves the template's own characters, such as
// separators, as they are.
void Expand(TSMTPConnection& Conn, std::string_view Text, bool URLEncode, bool Restricted, TTextFile* Output,
            const std::vector<TExtraVariable>* Extra, std::string& Result, bool& KeepLine,
            const std::function<std::string(std::string_view)>* EncodeValue = nullptr,
            bool EncodeServerValues = true) {
    KeepLine = true;
    // Text without either marker is returned as it is, without building pieces or reading the
    // message.
    if (Text.find("%%") == std::string_view::npos && Text.find("$$") == std::string_view::npos) {
        Result.assign(Text);
        return;
    }
    TExpander expander(Conn, URLEncode, Restricted, Output, 0);
    TPieces pieces;
    expander.Run(Text, pieces, Extra, false);
    KeepLine = expander.Finish(Text, pieces);
    if (EncodeValue) {
        for (TPiece& p : pieces)
            if (p.Kind == TPieceKind::Value || (p.Kind == TPieceKind::ServerValue && EncodeServerValues))
                p.Text = (*EncodeValue)(p.Text);
    }
    Result = JoinPieces(pieces);
}

} // namespace

void ProcessSystemVariables(TSMTPConnection& Conn, std::string_view Text, bool URLEncode, bool Restricted,
                            TTextFile* Output, std::string& Result, bool& KeepLine) {
    Expand(Conn, Text, URLEncode, Restricted, Output, nullptr, Result, KeepLine);
}

std::string ExpandSystemVariables(TSMTPConnection& Conn, std::string_view Text, bool Restricted, bool URLEncode) {
    std::string result;
    bool keep = true;
    Expand(Conn, Text, URLEncode, Restricted, nullptr, nullptr, result, keep);
    return result;
}

std::string ExpandSystemVariablesEncoded(TSMTPConnection& Conn, std::string_view Text,
                                         const std::function<std::string(std::string_view)>& EncodeValue,
                                         bool EncodeServerValues, bool Restricted) {
    std::string result;
    bool keep = true;
    Expand(Conn, Text, false, Restricted, nullptr, nullptr, result, keep, &EncodeValue, EncodeServerValues);
    return result;
}

// Writes the expanded message to a temporary file and puts it in place of the original only when
// the whole copy succeeded. Conn.FileName keeps pointing at the original during the loop, so
// header and body variables show the unexpanded message. Each line is expanded on its own, so a
// variable cannot span two lines.
bool ExpandSystemVariablesInFile(TSMTPConnection& Conn, std::string_view BackupPath, bool Restricted) {
    std::string temp;
    GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, temp);
    const std::string source = Conn.FileName.Str();
    TTextFile in;
    AssignFile(in, source, false);
    Reset(in);
    if (IOResult() != 0) {
        DeleteFile(temp, false);
        return false;
    }
    TTextFile out;
    AssignFile(out, temp, false);
    Rewrite(out);
    if (IOResult() != 0) {
        CloseFile(in);
        IOResult();
        return false;
    }
    bool written = true;
    try {
        std::string line, result;
        // A read error ends the loop as the end of the file would (Eof
        // answers true): it is told apart by the error left behind.
        while (!Eof(in)) {
            Readln(in, line);
            if (IOResult() != 0) {
                written = false;
                break;
            }
            bool keep = true;
            ProcessSystemVariables(Conn, line, false, Restricted, &out, result, keep);
            if (keep) Writeln(out, result);
            // Checked even for a line that is not kept, since "%%include_base64" writes to the
            // output file from inside the call above.
            if (IOResult() != 0) {
                written = false;
                break;
            }
        }
        if (IOResult() != 0) written = false;
    } catch (const std::exception&) {
        LogLine(ltError, "smtp.exe", "Internal error in processing system variables");
        written = false;
    }
    CloseFile(in);
    // Reading the result also clears it, so a failure to close the input is not mistaken for one
    // of the output below. The output's result does count, because the last buffered text may
    // reach the disk only on closing.
    IOResult();
    CloseFile(out);
    if (IOResult() != 0) written = false;
    if (!written) {
        // A copy cut short by a read error or a full disk must not replace
        // the message.
        DeleteFile(temp, false);
        return false;
    }
    // With a backup path the original is moved there first, so for a moment no file exists under
    // the message's name. When this move fails, the original has not been replaced and only the
    // temporary file has to go.
    if (!BackupPath.empty() && !MoveFileReplace(source, BackupPath, false)) {
        DeleteFile(temp, false);
        return false;
    }
    if (!MoveFileReplace(temp, source, false)) {
        // The message goes back where it was, unexpanded.
        if (!BackupPath.empty()) MoveFileReplace(BackupPath, source, false);
        DeleteFile(temp, false);
        return false;
    }
    return true;
}

std::string AddressSafeValue(std::string_view Value) {
    // A value that is one address with its name ("%%from%%" of
    // "Ann <ann@x.net>") is put in as its address: dropping only the
    // brackets would leave "Ann ann@x.net", which is no address, and a
    // forward to the sender would fail.
    const std::string trimmed = Trim(Value);
    const size_t lt = trimmed.rfind('<');
    if (!trimmed.empty() && trimmed.back() == '>' && lt != std::string::npos &&
        trimmed.find('@', lt) != std::string::npos)
        Value = std::string_view(trimmed).substr(lt + 1, trimmed.size() - lt - 2);
    std::string out;
    out.reserve(Value.size());
    for (const char ch : Value) {
        const auto b = static_cast<unsigned char>(ch);
        // Removing ";" and "," is what keeps the value a single item of the list it is put into.
        // Blanks and bytes above 127 are kept.
        if (b < 32 || b == 127 || std::string_view(";,<>()[]\"\\").find(ch) != std::string_view::npos) continue;
        out += ch;
    }
    return out;
}

// Adds the account's own variables to the general ones. They go in as ServerValue and are exempt
// from AddressSafeValue, so a phone alias list with several entries keeps its separators, while
// values of the message are reduced to one item.
void ExpandMailboxVariables(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Text,
                            std::string& Result, bool Restricted) {
    std::vector<TExtraVariable> extra;
    if (Text.find("%%") != std::string_view::npos) {
        std::string names, phones;
        SplitAddressesAndNumbers(Account.Alias.View(), names, phones);
        extra.push_back({"%%mailboxpath%%", Account.MailBoxPath.Str()});
        extra.push_back({"%%mailbox%%", Account.MailBox.Str()});
        extra.push_back({"%%alias%%", TextBeforeChar(Account.Alias.View(), ';')});
        extra.push_back({"%%phonealias%%", phones});
    }
    bool keep = true;
    // The text is an address or folder list: a value of the message stays
    // one item of it.
    const std::function<std::string(std::string_view)> encode = AddressSafeValue;
    // The keep flag is not passed on: the caller receives the text even when a "$$set" directive
    // was removed from it.
    Expand(Conn, Text, false, Restricted, nullptr, &extra, Result, keep, &encode, /*EncodeServerValues=*/false);
}

namespace {

// Hands the pieces to BuildCommandLine without joining them first, as joined text would no longer
// show where a value begins and a blank in it would start a new argument. NoCommands leaves
// "%%exec" unexpanded, so preparing one command does not start another.
bool RunExpandedCommand(TSMTPConnection& Conn, const std::string& Line, bool Capture, std::string* Output,
                        int32_t* ExitCode) {
    TExpander expander(Conn, false, false, nullptr, 0);
    TPieces pieces;
    expander.Run(Line, pieces, nullptr, /*NoCommands=*/true);
    expander.Finish(Line, pieces);
    return RunCommandLine(BuildCommandLine(pieces), Capture, Output, ExitCode);
}

} // namespace

bool RunTemplateCommand(TSMTPConnection& Conn, std::string_view CommandLine, bool Capture, std::string* Output,
                        int32_t* ExitCode) {
    // The cut applies to the template before expansion, so inserted values may still make the
    // final command line longer than 255 bytes. RunProgramCommand below takes its line at full
    // length.
    return RunExpandedCommand(Conn, Cut(std::string(CommandLine)), Capture, Output, ExitCode);
}

bool RunProgramCommand(TSMTPConnection& Conn, std::string_view CommandLine, int32_t& ExitCode) {
    return RunExpandedCommand(Conn, std::string(CommandLine), /*Capture=*/false, nullptr, &ExitCode);
}

// Passing null returns to the system time; for the time limit below, zero returns to the default.
void SetSystemVariablesClock(TDateTime (*Clock)()) { ClockHook.store(Clock); }

void SetCommandTimeLimitForTesting(uint32_t Milliseconds) { TimeLimitHook.store(Milliseconds); }

// While set, RunCommandLine starts nothing and answers false with empty output and exit code -1,
// so "%%exec" expands to nothing.
void SetTemplateCommandsForbiddenForTesting(bool Forbidden) { CommandsForbidden.store(Forbidden); }

} // namespace corvane
