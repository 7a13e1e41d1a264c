#include "mail/MailToIM.h"

#include <string>

#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/URLParts.h"
#include "mail/MailHooks.h"
#include "mail/MessageIDs.h"
#include "platform/Files.h"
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
    if (body.size() > MaxBodyBytes) {
        size_t cut = MaxBodyBytes;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        body.resize(cut);
    }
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

void SendMessageAsSMS(TSMTPConnection& /*Conn*/, std::string_view /*Address*/) {}

} // namespace corvane
