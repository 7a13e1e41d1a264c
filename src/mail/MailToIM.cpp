#include "mail/MailToIM.h"

#include <string>

#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/URLParts.h"
#include "mail/MailHooks.h"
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

bool SendMessageAsIM(std::string_view FileName, std::string_view Address, std::string_view Sender,
                     bool DeleteAfter) {
    const TSendIMMessageHook send = SendIMMessageHook();
    if (SharedSettings().DisableMailToIM || !send) return false;
    const std::string file(FileName);
    const std::string target(Address.substr(0, Address.find(';')));
    std::string sender(Sender);
    if (sender.empty()) sender = DecodeHeaderText(GetHeaderValueEx({}, "From:", hvFirst, {}, file));
    if (sender.find('<') == std::string::npos) sender = ExtractEmailAddress(sender, /*Bare=*/false);
    const std::string subject = DecodeHeaderText(GetHeaderValueEx({}, "Subject:", hvFirst, {}, file));
    std::string text = subject.empty() ? std::string() : "Subject: " + subject + "\r\n";
    std::string body;
    int32_t cursor = 0;
    GetMessageBodyText(file, body, 65536, cursor, {}, nullptr, 0, false, false, nullptr, false, false, nullptr,
                       nullptr);
    std::string imSender;
    const size_t query = target.find('?');
    if (query != std::string::npos) {
        imSender = ExtractEmailAddress(QueryParameter("from", std::string_view(target).substr(query + 1)),
                                       /*Bare=*/false);
    } else {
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
