#include "mail/ContentFilterUnit.h"

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/RegEx.h"
#include "lib/StringUnit.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

std::string ExpandedValue(TSMTPConnection& Conn, std::string_view Text) {
    std::string value = ExpandSystemVariables(Conn, Text, /*Restricted=*/false, /*URLEncode=*/false);
    return EncodeHeaderIfNeeded(value, "utf-8", teQuotedPrintable);
}

bool MessageHasField(std::string_view FileName, std::string_view Header) {
    return GetHeaderValueEx({}, Header, hvCount, {}, FileName) != "0";
}

} // namespace

void ApplyHeaderEdits(TSMTPConnection& Conn, std::string_view Edits, bool InPlace) {
    std::string text(Edits);
    text += '\n';
    bool deleteOld = InPlace;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        std::string line = Trim(std::string_view(text).substr(start, end - start));
        if (line.empty()) continue;
        const char op = line[0];
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = Trim(std::string_view(line).substr(1, colon - 1));
        std::string value = Trim(std::string_view(line).substr(colon + 1));
        const bool rewrite = !name.empty() && name[0] == '^';
        if (rewrite) name.erase(0, 1);
        if (name.empty()) continue;
        const std::string header = name + ": ";
        if (rewrite) {
            const size_t bars = value.find("||");
            if (bars == std::string::npos) continue;
            const std::string pattern =
                ExpandSystemVariables(Conn, value.substr(0, bars), /*Restricted=*/false, /*URLEncode=*/false);
            const std::string replacement =
                ExpandSystemVariables(Conn, value.substr(bars + 2), /*Restricted=*/false, /*URLEncode=*/false);
            if (!MessageHasField(Conn.FileName.View(), header)) continue;
            const std::string current = GetFileHeaderValue(Conn.FileName.View(), header);
            if (!RegExMatch(pattern, current, RegExDotAll)) continue;
            // The message's own text is never expanded: a header holding
            // "%%" names would run them with the server's rights.
            value = replacement.find('$') != std::string::npos
                        ? RegExReplace(pattern, current, replacement, RegExDotAll)
                        : replacement;
            value = EncodeHeaderIfNeeded(value, "utf-8", teQuotedPrintable);
        } else {
            value = ExpandedValue(Conn, value);
        }
        bool changed = false;
        if (op == '0') {
            if (rewrite || MessageHasField(Conn.FileName.View(), header))
                changed = SetMessageHeader(Conn.FileName, header, value, deleteOld, /*AddIfMissing=*/false);
            else
                changed = AddMessageHeader(Conn.FileName, header, value, deleteOld);
        } else if (op == '1') {
            changed = RemoveMessageHeader(Conn.FileName, header, deleteOld,
                                          /*AllMatching=*/name.find('*') != std::string::npos);
        }
        // Only a change makes a copy: counting every line as one would let
        // the next change delete the message file the edits began with.
        if (changed) deleteOld = true;
    }
}

int32_t ParseAccountFolderTarget(std::string& Target, TUserSetting& Account) {
    const size_t colon = Target.find(':');
    if (colon != std::string::npos) {
        const std::string address = Target.substr(0, colon);
        if (address.find('@') != std::string::npos && LookupAccount(address, Account, true, nullptr, false)) {
            Target.erase(0, colon + 1);
            return 2;
        }
    }
    if (!Target.empty() && (Target[0] == '/' || Target[0] == '\\' || colon != std::string::npos)) return 1;
    return 0;
}

} // namespace corvane
