#include "mail/MessageIDs.h"

#include <atomic>
#include <exception>
#include <string>

#include "accounts/RecipientRules.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "mail/SMTPConnection.h"
#include "net/DNSUnit.h"
#include "net/DigestUnit.h"
#include "net/SocketsUnit.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "runtime/HostLists.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

std::string HeaderSafe(std::string_view Text) {
    std::string r;
    r.reserve(Text.size());
    for (const char c : Text)
        if (c != '\r' && c != '\n' && c != '\0') r += c;
    return r;
}

void NewUniqueID(std::string& Id) {
    GetUniqueFileName({}, {}, /*SkipFolderCheck=*/true, {}, Id);
}

std::string NewUniqueID() {
    std::string id;
    NewUniqueID(id);
    return id;
}

void NewMessageID(std::string& Id) {
    // A unique id shows only four digits of its counter, so one process
    // making more than 10,000 in a second repeats them. A sequence that never
    // wraps goes into the digest too: it keeps the ids of one process apart,
    // the unique id (with its process id) those of different processes.
    static std::atomic<uint64_t> sequence{0};
    const std::string digest =
        LowerCase(MD5String(NewUniqueID() + "-" + std::to_string(++sequence), /*Hex=*/true));
    Id = "<" + digest + "-" + IntToStrA(DateTimeToFileDate(Now())) + "@" + HeaderSafe(MailSettings().ServerName.View()) +
         ">";
}

std::string NewMessageID() {
    std::string id;
    NewMessageID(id);
    return id;
}

void BuildReceivedHeader(TCustomWinSocket* Socket, std::string_view HeloHost, std::string_view Recipient,
                         TSMTPConnection* Conn, std::string& Header) {
    const TSharedSettings& settings = SharedSettings();
    const std::string helo = HeaderSafe(HeloHost.substr(0, 255));
    std::string from, localIP, banner, hostName;
    bool failed = false;
    if (Socket) {
        try {
            if (settings.ReceivedHeloOnly) {
                from = helo;
            } else {
                const std::string ip = Socket->GetRemoteAddress();
                std::string name;
                if (settings.ReceivedReverseLookup && ReverseLookupIP(ip, name, 255)) name = HeaderSafe(name);
                else name.clear();
                from = "(" + (name.empty() ? std::string() : name + " ") + "[" + ip + "])";
            }
            localIP = Socket->GetLocalAddress();
        } catch (const std::exception&) {
            failed = true;  // a socket that fails leaves the part empty
        }
    }
    if (failed) from.clear();
    GetServerStringForIP(localIP, banner, hostName);
    if (from.empty()) from = hostName;
    else if (!helo.empty() && !settings.ReceivedHeloOnly) from = helo + " " + from;
    // The configured names (host name, per-IP names, banner, node suffix)
    // go through the same filter as the session's values.
    from = HeaderSafe(from).substr(0, 127);

    const std::string id = HeaderSafe(NewUniqueID()).substr(0, 127);
    std::string protocol = "SMTP";
    if (Conn) {
        protocol = Conn->Public.Auth ? "ASMTP" : Conn->Public.UseESMTP ? "ESMTP" : "SMTP";
        if (Conn->Public.SSL) protocol += " (SSL)";
        Conn->Public.MsgID = id;
    }
    const std::string by = HeaderSafe(MailSettings().ServerName.Str() + " (" + banner + ")");
    Header = "Received: from " + from + "\r\n        by " + by + " with " + protocol + " id " + id;
    if (Conn && settings.AddReturnPath)
        Header = "Return-Path: " + ExtractEmailAddress(HeaderSafe(Conn->Public.From.View()), false) + "\r\n" + Header;
    std::string date;
    NowRFC822Date(/*NoZone=*/false, /*UTC=*/false, date);
    const std::string recipient = HeaderSafe(Recipient.substr(0, 255));
    if (!recipient.empty() && recipient.find(';') == std::string::npos) {
        std::string address = recipient, host;
        ParseSourceRoute(address, host);
        Header += "\r\n        for " + ExtractEmailAddress(address, false) + "; " + date + "\r\n";
    } else {
        Header += ";\r\n        " + date + "\r\n";
    }
}

} // namespace corvane
