#include "mail/MailToIM.h"

#include <algorithm>
#include <string>

#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "lib/URLParts.h"
#include "mail/MailHooks.h"
#include "mail/MessageIDs.h"
#include "platform/Files.h"
#include "mail/SMTPConnection.h"
#include "platform/SysUtils.h"
#include "runtime/ServerHelpers.h"
#include "runtime/SharedSettings.h"

namespace corvane {

bool IsXMPPAddress(std::string_view Address) { return Address.find("xmpp:") != std::string_view::npos; }

void MailToIMSender(std::string_view Address, std::string& IMSender) {
    const TEmailServiceAliasHook hook = EmailServiceAliasHook();
    const std::string alias = hook ? hook() : std::string();
    IMSender = std::string(Address);
    if (alias.empty()) return;
    for (char& c : IMSender)
        if (c == '@') c = '%';
    const size_t close = IMSender.rfind('>');
    IMSender.insert(close == std::string::npos ? IMSender.size() : close, "@" + alias);
}

namespace {
constexpr size_t MaxBodyBytes = 65536;
constexpr size_t SMSTextLimit = 2048;

// Whether a gateway parameter names "authenticated" in any spelling the
// SMS service may read as it: percent-encoded ("%61uthenticated",
// "authenticated%3D1", encoded twice), after a "+" or blanks, in any case.
bool ClaimsLogIn(std::string_view Item) {
    std::string text(Item);
    for (int i = 0; i < 4; ++i) {
        std::string decoded = URLDecode(text, /*KeepPlus=*/false);
        if (decoded == text) break;
        text = std::move(decoded);
    }
    std::string name = text.substr(0, text.find('='));
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) <= ' '; }),
               name.end());
    return LowerCaseA(name).find("authenticated") != std::string::npos;
}

// The number of an "sms:" target, with the gateway parameters it may carry.
std::string SMSNumberOfAddress(std::string_view Address) {
    std::string number = GetAddressLocalPart(Address);
    if (number.compare(0, 4, "sms:") == 0) number.erase(0, 4);
    const size_t query = number.find('?');
    if (query == std::string::npos) return number;
    // The gateway parameters after the number go on with the request, but
    // a target may not vouch for a user: "authenticated" would let the SMS
    // service skip its password check for whatever "user" the target
    // names. Only the session's own log-in says so (SendMessageAsSMS).
    std::string kept;
    size_t start = query + 1;
    while (start <= number.size()) {
        size_t end = number.find_first_of("&?", start);
        if (end == std::string::npos) end = number.size();
        const std::string item = number.substr(start, end - start);
        if (!item.empty() && !ClaimsLogIn(item)) kept += (kept.empty() ? "" : "&") + item;
        start = end + 1;
    }
    number.resize(query);
    if (!kept.empty()) number += "?" + kept;
    return number;
}

// Text cut to at most Limit bytes, never inside a UTF-8 sequence.
std::string CutUTF8(std::string Text, size_t Limit) {
    if (Text.size() <= Limit) return Text;
    size_t cut = Limit;
    while (cut > 0 && (static_cast<unsigned char>(Text[cut]) & 0xC0) == 0x80) --cut;
    Text.resize(cut);
    return Text;
}

}  // namespace

bool SendMessageAsIM(std::string_view FileName, std::string_view Address, std::string_view Sender,
                     bool DeleteAfter) {
    const std::string file(FileName);
    const TSendIMMessageHook send = SendIMMessageHook();
    if (SharedSettings().DisableMailToIM || !send) {
        // The caller gave the file up with DeleteAfter (a notice's
        // temporary file, deleted by nobody else): it goes whether or not
        // anything was sent, or it would be left behind.
        if (DeleteAfter) DeleteFile(file, false);
        return false;
    }
    const std::string target(Address.substr(0, Address.find(';')));
    // Decoded values may hold CR, LF or NUL: each would start a line of its
    // own in the text (a second "From: " line, say), so none is kept.
    std::string sender = HeaderSafe(Sender);
    if (sender.empty()) sender = HeaderSafe(DecodeHeaderText(GetHeaderValueEx({}, "From:", hvFirst, {}, file)));
    if (sender.find('<') == std::string::npos) sender = ExtractEmailAddress(sender, /*Bare=*/false);
    const std::string subject = HeaderSafe(DecodeHeaderText(GetHeaderValueEx({}, "Subject:", hvFirst, {}, file)));
    std::string text = subject.empty() ? std::string() : "Subject: " + subject + "\r\n";
    std::string body;
    int32_t cursor = 0;
    GetMessageBodyText(file, body, MaxBodyBytes, cursor, {}, nullptr, 0, false, false, nullptr, false, false,
                       nullptr, nullptr);
    // The text stops only between lines: one huge line would pass the
    // bound whole. Cut it, and not inside a UTF-8 sequence.
    body = CutUTF8(std::move(body), MaxBodyBytes);
    // The "from" parameter names the IM sender. A target in angle brackets
    // (as recipient lists give it) ends its query before the ">"; a query
    // without "from" (the online-only "?online") names no sender, and the
    // message's own is kept rather than sending with none at all.
    std::string imSender;
    const size_t query = target.find('?');
    if (query != std::string::npos) {
        std::string_view params = std::string_view(target).substr(query + 1);
        params = params.substr(0, params.find('>'));
        const std::string from = HeaderSafe(QueryParameter("from", params));
        if (!from.empty()) imSender = ExtractEmailAddress(from, /*Bare=*/false);
    }
    if (imSender.empty()) {
        MailToIMSender(sender, imSender);
        text += "From: " + sender + "\r\n";
    }
    text = TrimWhitespace(text + "\r\n" + body);
    const bool sent = send(imSender, target, {}, text, {});
    if (DeleteAfter) DeleteFile(file, false);
    return sent;
}

void SendMessageAsSMS(TSMTPConnection& Conn, std::string_view Address) {
    if (!SharedSettings().MailToSMS) return;
    const std::string file = Conn.FileName.Str();
    const std::string number = SMSNumberOfAddress(Address);
    std::string body;
    int32_t cursor = 0;
    GetMessageBodyText(file, body, MaxBodyBytes, cursor, {}, nullptr, 0, false, false, nullptr, false, false, nullptr,
                       nullptr);
    // The text parts come back in UTF-8 already (each converted from its
    // own charset), so no second conversion is made here.
    const std::string subject = DecodeHeaderText(GetHeaderValueEx({}, "Subject:", hvFirst, {}, file));
    // Cut at a character boundary: a cut inside a UTF-8 sequence would
    // leave the SMS service an invalid last character.
    const std::string text = CutUTF8(TrimWhitespace(subject + "\r\n" + body), SMSTextLimit);
    const std::string user = Conn.Public.Auth ? Conn.Public.LocalUserEmail.Str() : std::string();
    std::string to, toName;
    GetFirstAddressAndName(DecodeHeaderText(GetHeaderValueEx({}, "To:", hvFirst, {}, file)), to, toName,
                           /*Unquote=*/true);
    const std::string messageId = GetHeaderValueEx({}, "Message-Id:", hvFirst, {}, file);
    // The session's log-in is the request's user and the message's "To"
    // the recipient's name. The other way round, the "To" of any message
    // would be taken as an authenticated SMS user, password unchecked.
    SendSMSThroughControlService(number, text, Conn.Public.From.View(), user, messageId, to);
}

} // namespace corvane
