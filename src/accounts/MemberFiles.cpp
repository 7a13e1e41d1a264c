#include "accounts/MemberFiles.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountRename.h"
#include "accounts/AccountsLog.h"
#include "accounts/DomainUnit.h"
#include "accounts/GroupMembership.h"
#include "lib/AnsiStrings.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/SysUtils.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

int64_t MemberRemoteInvalidationValue() {
    int64_t value = 0;
    std::memcpy(&value, MailSettings().RemoteChangeNotices, sizeof value);
    return value;
}

} // namespace

std::string ReplaceMemberAddress(std::string_view Old, std::string_view NewMember) {
    if (NewMember.empty()) return std::string(Old);
    std::string address(NewMember);
    if (NewMember.find('*') != std::string_view::npos && !Old.empty()) {
        const size_t at = NewMember.find('@');
        const std::string_view domain = at == std::string_view::npos ? std::string_view() : NewMember.substr(at + 1);
        address = GetAddressLocalPart(Old) + "@" + std::string(domain);
    }
    // "Name <address>" keeps its display name: only the address between the
    // angle brackets changes, unless the new member brings a name of its own.
    const size_t open = Old.rfind('<');
    const size_t close = open == std::string_view::npos ? open : Old.find('>', open);
    if (close != std::string_view::npos && NewMember.find('<') == std::string_view::npos)
        return std::string(Old.substr(0, open + 1)) + address + std::string(Old.substr(close));
    return address;
}

std::string MergeMemberOptions(std::string_view Old, std::string_view New) {
    if (Old.empty()) return std::string(New);
    if (New.empty()) return std::string(Old);
    const auto split = [](std::string_view Text) {
        std::vector<std::string_view> fields;
        for (size_t start = 0;;) {
            const size_t end = Text.find(';', start);
            fields.push_back(Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) return fields;
            start = end + 1;
        }
    };
    const std::vector<std::string_view> oldFields = split(Old), newFields = split(New);
    const size_t count = std::max(oldFields.size(), newFields.size());
    std::string merged;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) merged += ';';
        merged += i < newFields.size() ? newFields[i] : oldFields[i];
    }
    while (!merged.empty() && merged.back() == ';') merged.pop_back();
    return merged;
}

void AppendMemberLine(TAnsiStringList& List, std::string_view Member, std::string_view Fields, bool Bracketed) {
    std::string line = Bracketed ? "[" + std::string(Member) + "]" : std::string(Member);
    line += ';';
    line += Fields;
    List.Add(std::move(line));
}

bool UpdateGroupMember(std::string_view MemberPattern, std::string_view Group, bool DeleteOnly,
                       std::string_view NewMember, std::string_view NewFields) {
    if (MemberPattern.empty()) return false;
    try {
        auto setting = std::make_unique<TUserSetting>();
        const std::string path = GetGroupMemberFile(Group, *setting, /*NoLookup=*/false);
        if (path.empty()) return false;
        // Edits of one file from any process, one at a time.
        std::optional<TSystemProcessMutexHold> lock(std::in_place, "CorvaneMembers-" + LowerCase(path));

        std::string text;
        bool incomplete = false;
        LoadFileToString(path, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, &incomplete, text);
        if (incomplete && FileExistsByName(path, false)) {
            LogMaintenanceLine("SYSTEM", "Member file " + path + " cannot be read");
            return false;
        }
        // Lines stay views into the file's text; those that change are
        // dropped in place and their new forms appended in the order made.
        std::vector<std::string_view> lines;
        // A guess from a member line's usual length: counting the line ends
        // first would read the whole file once more.
        lines.reserve(text.size() / 32 + 16);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line = std::string_view(text).substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            start = end + 1;
        }
        std::vector<bool> dropped(lines.size(), false);
        TAnsiStringList added;

        const bool every = NewMember.find('*') != std::string_view::npos;
        const std::string pattern = ExtractEmailAddress(MemberPattern);
        // The address taken from a line is part of it, so a line that does
        // not hold the pattern (ASCII case aside) cannot match.
        const auto holdsPattern = [&pattern](std::string_view Line) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
            return std::search(Line.begin(), Line.end(), pattern.begin(), pattern.end(),
                               [&lower](char a, char b) { return lower(a) == lower(b); }) != Line.end();
        };
        bool result = false, changed = false, matched = false;
        for (size_t i = lines.size(); i-- > 0;) {
            const std::string_view line = lines[i];
            if (pattern.empty() || !holdsPattern(line)) continue;
            const size_t semicolon = line.find(';');
            std::string member(line.substr(0, semicolon));
            const bool bracketed = member.find('[') != std::string::npos;
            if (bracketed) member = StripGroupBrackets(member);
            // The old address, as text and without regard to ASCII case: a
            // wildcard match would let "support-*" rename other members,
            // and a case-sensitive one would miss "John@dom.com".
            if (!SameText(ExtractEmailAddress(member), pattern)) continue;
            const std::string fields = semicolon == std::string::npos ? std::string() : Trim(line.substr(semicolon + 1));
            matched = true;
            dropped[i] = true;
            changed = true;
            if (!DeleteOnly) {
                AppendMemberLine(added, ReplaceMemberAddress(member, NewMember), MergeMemberOptions(fields, NewFields),
                                 bracketed);
                result = true;
            }
            if (!every) break;
        }
        if (!DeleteOnly && !matched && NewMember.empty()) {
            added.Add(std::string(MemberPattern) + ";");
            result = changed = true;
        }
        if (!changed) return result;

        // A file whose every line ends in CR LF, as this routine writes it,
        // is its own output less the dropped lines: it is compacted in place
        // rather than copied line by line into a second buffer.
        const bool crlf = !text.empty() && text.back() == '\n' &&
                          std::all_of(lines.begin(), lines.end(), [&text](std::string_view Line) {
                              const size_t at = static_cast<size_t>(Line.data() - text.data()) + Line.size();
                              return at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n';
                          });
        std::string out;
        if (crlf) {
            size_t to = 0;
            for (size_t i = 0; i < lines.size(); ++i) {
                if (dropped[i]) continue;
                const size_t from = static_cast<size_t>(lines[i].data() - text.data());
                const size_t size = lines[i].size() + 2;
                if (from != to) std::memmove(text.data() + to, text.data() + from, size);
                to += size;
            }
            text.resize(to);
            out = std::move(text);
        } else {
            out.reserve(text.size() + 2 * lines.size() + 256);
            for (size_t i = 0; i < lines.size(); ++i) {
                if (dropped[i]) continue;
                out += lines[i];
                out += "\r\n";
            }
        }
        for (int32_t i = 0; i < added.Count(); ++i) {
            out += added[i];
            out += "\r\n";
        }
        if (!SaveStringToFile(out, path, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false,
                              /*SafeReplace=*/true)) {
            LogMaintenanceLine("SYSTEM", "Member file " + path + " cannot be written");
            return false;
        }
        if (MemberRemoteInvalidationValue() > 0) {
            if (TSmallFilesCache* cache = SmallFilesCache()) cache->RemoteInvalidate(stPOP3, path);
        }
        // The groupware side follows a file that changed; one left as it was
        // has nothing new to bring. Its calls may wait on the service, so
        // other edits of the file need not.
        lock.reset();
        std::memset(setting.get(), 0, sizeof(TUserSetting));
        std::string domain;
        if (LookupAccount(StripGroupBrackets(Group), *setting, /*Follow=*/true, &domain, false))
            SyncGroupToGroupware(domain, *setting, /*Remove=*/false, /*WasGlobal=*/false, /*IsNew=*/false);
        return result;
    } catch (const std::exception& e) {
        LogMaintenanceException("SYSTEM", e);
        return false;
    }
}

std::string ListGroupsOfMember(std::string_view Member, bool MailingLists, TAnsiStringList* Aliases,
                               TAnsiStringList* Domains) {
    const uint8_t kind = MailingLists ? aaMailingList : aaGroup;
    const std::string filter = "U_Type = " + std::to_string(kind);
    std::vector<std::string> domains;
    const TmailStructure& settings = MailSettings();
    if (settings.AccountStorageMode == 2 && (settings.DisableAccountCache || !AccountListCache())) {
        domains.emplace_back();
    } else {
        for (int32_t i = 0, n = GetDomainCount(); i < n; ++i) domains.push_back(GetDomainName(i));
    }
    std::string out;
    auto search = std::make_unique<TAccountSearch>();
    for (const std::string& domain : domains) {
        if (!AccountFindInit(domain, *search, filter, 0, false, 0, /*UseCache=*/true)) continue;
        while (!AccountFindNext(*search)) {
            const TUserSetting& s = search->Setting;
            // The file road returns every record when no filter is
            // installed: only the kind asked for counts.
            if (s.Attribute != kind) continue;
            if (kind == aaMailingList && s.SendAllLists != alListFile) continue;
            const std::string recordDomain =
                domain.empty() ? GetDomainName(s.TrueDomainIndex - 1) : domain;
            const std::string address = GetPrimaryAlias(s.Alias.View()) + "@" + recordDomain;
            std::string info;
            if (!IsGroupMember(Member, address, /*UseVisited=*/false, &info)) continue;
            out += address + ";" + info + "\r\n";
            if (Aliases && Domains) {
                Aliases->Add(std::string(s.Alias.View()));
                Domains->Add(recordDomain);
            }
        }
        AccountFindDone(*search);
    }
    return out;
}

} // namespace corvane
