/*
 * Issues access tickets for a group session's folder: signed parameter texts packed into a form
 * that fits in a URL. CreateAccessTicket limits the requested rights to those of the session,
 * builds the parameter text and either places it in the ticket or has StoreTicket keep it in a row
 * and carries the row's id. SignTicket's short signature is added in both cases, and EncodeTicket
 * packs the result. DecodeTicket undoes only the packing and gives back the text with its
 * signature still in it.
 */
#include "groupware/GWTickets.h"

#include "accounts/RightsLevels.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTransactions.h"
#include "lib/Base64.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "lib/Zlibex.h"
#include "net/DigestUnit.h"
#include "platform/TimeZone.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// The request's value of Name (compared with case), percent-decoded.
std::string RequestValue(std::string_view Request, std::string_view Name) {
    // The first pair with the name wins, and a pair without "=" is passed over. A missing name and
    // an empty value both give an empty string.
    size_t Start = 0;
    while (Start <= Request.size()) {
        size_t End = Request.find('&', Start);
        if (End == std::string_view::npos) End = Request.size();
        const std::string_view Pair = Request.substr(Start, End - Start);
        const size_t Eq = Pair.find('=');
        if (Eq != std::string_view::npos && Pair.substr(0, Eq) == Name) return URLDecode(Pair.substr(Eq + 1));
        Start = End + 1;
    }
    return std::string();
}

// A decimal read as Delphi's StrToIntDef reads it, 0 for anything else.
int32_t ReadInt32(std::string_view S) {
    bool Negative = false;
    if (!S.empty() && (S[0] == '-' || S[0] == '+')) {
        Negative = S[0] == '-';
        S.remove_prefix(1);
    }
    // Ten digits at most keep the sum well inside 64 bits, so the range test below sees the true
    // value: "2147483647" is read, "2147483648" gives 0.
    if (S.empty() || S.size() > 10) return 0;
    int64_t V = 0;
    for (char c : S) {
        if (c < '0' || c > '9') return 0;
        V = V * 10 + (c - '0');
    }
    if (Negative) V = -V;
    if (V < INT32_MIN || V > INT32_MAX) return 0;
    return static_cast<int32_t>(V);
}

}  // namespace

std::string SignTicket(std::string_view ParameterText, bool Full) {
    const TmailStructure& S = MailSettings();
    const std::string U = S.GroupwareSuperUser.Str(), W = S.GroupwareSuperUserPassword.Str();
    const std::string P(ParameterText);
    // The order of the joined parts is fixed: a signature can be matched only by repeating the
    // same steps on the same text. Changing the super user's name or password changes the
    // signature too.
    const std::string A = SHA1String(P + W + U, true);
    const std::string B = SHA1String(W + A, true);
    const std::string Signature = SHA256String(B + P + U + SHA1String(W, true), true);
    return Full ? Signature : Signature.substr(0, 10);
}

std::string EncodeTicket(std::string_view TicketText) {
    std::string Text = Base64Encode(ZCompressAnsiString(TicketText, zcDefault));
    // These Base64 characters have a meaning of their own in URLs, so "a+b/c=" becomes "a.b,c_".
    // DecodeTicket must mirror each replacement.
    for (char& c : Text) {
        if (c == '+') c = '.';
        else if (c == '=') c = '_';
        else if (c == '/') c = ',';
    }
    return Text;
}

bool DecodeTicket(std::string_view Encoded, std::string& TicketText) {
    TicketText.clear();
    std::string Text(Encoded);
    for (char& c : Text) {
        if (c == '.') c = '+';
        else if (c == '_') c = '=';
        else if (c == ',') c = '/';
    }
    const std::string Packed = Base64Decode(Text);
    if (Packed.empty()) return false;
    // A ticket is a short text; a stream that inflates beyond 64 KB is none.
    return ZDecompressAnsiString(Packed, /*EmptyOnError=*/true, TicketText, 65536);
}

std::string StoreTicket(TGWSessionObject& Session, std::string_view ParameterText) {
    const std::string Now = std::to_string(DateTimeToUnixTime(NowUTC()));
    std::string Extra;
    AppendParam(Extra, "Tck_Params", ParameterText);
    AppendParam(Extra, "Tck_Created", Now);
    AppendParam(Extra, "Tck_Accessed", Now);
    std::string ID;
    // The empty id with ForceInsert asks for a new row, whose id comes back in ID and is all the
    // ticket carries of it.
    const std::string SQL = BuildInsertOrUpdateSQL("", ID, "Tickets", "TCK_ID", Extra, /*ForceInsert=*/true, "");
    if (SQL.empty() || ID.empty() || !ExecSessionSQL(Session, SQL, false)) return std::string();
    return "t=" + URLEncode(ID);
}

bool CreateAccessTicket(std::string_view GroupSessionID, std::string_view Request, std::string& Ticket) {
    Ticket.clear();
    TGWSessionRef Session;
    int32_t Index = 0;
    if (!GetGroupSession(GroupSessionID, Session, Index)) return false;
    // The signature is keyed by the super user's password: without one,
    // anyone could sign a ticket of his own, so none is issued.
    if (MailSettings().GroupwareSuperUserPassword.Str().empty()) {
        LogLine(ltError, {}, "Access ticket refused: the groupware super user has no password");
        return false;
    }
    const TGroupSession& GS = Session->GroupSessions[static_cast<size_t>(Index)];
    const uint32_t Requested = RightsLevelToMask(static_cast<uint32_t>(ReadInt32(RequestValue(Request, "rights"))));
    // Only rights in both masks remain: asking for 7 where the session has 3 gives 3.
    const auto Rights = static_cast<int32_t>(Requested & GS.Rights.Value);
    // Each value is encoded, so an "&" or "=" inside it cannot split the text.
    const std::string Params = "g=" + URLEncode(GS.GroupID) + "&f=" + URLEncode(GS.GroupFolder) +
                               "&c=" + URLEncode(GS.FolderType) + "&s=" + URLEncode(Session->OwnerID) +
                               "&r=" + URLEncode(std::to_string(Rights)) +
                               "&e=" + URLEncode(RequestValue(Request, "expire")) +
                               "&i=" + URLEncode(RequestValue(Request, "id"));
    std::string Text = RequestValue(Request, "short") == "1" ? Params : StoreTicket(*Session, Params);
    if (Text.empty()) return false;
    // The signature covers Params even when the ticket holds only a row id, so matching it needs
    // the stored text unchanged.
    Text += "&k=" + URLEncode(SignTicket(Params, false));
    Ticket = EncodeTicket(Text);
    return true;
}

}  // namespace corvane
