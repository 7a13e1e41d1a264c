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
#include "runtime/KeptProcessMutexes.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

int64_t MemberRemoteInvalidationValue() {
    int64_t value = 0;
    std::memcpy(&value, MailSettings().RemoteChangeNotices, sizeof value);
    return value;
}

// Whether every line of Text ends in CR LF, the last one included.
bool EveryLineEndsInCRLF(std::string_view Text) {
    return !Text.empty() && Text.back() == '\n' && FindBareLineFeed(Text) == std::string_view::npos;
}

// The locks of the member files edited last keep their lock files: a rename
// edits the same few files again and again. Never destroyed: a thread may
// still edit while the process exits.
TKeptProcessMutexes& MemberFileLocks() {
    static auto& locks = *new TKeptProcessMutexes(16);
    return locks;
}

// Text as a line of the file must hold it for a reader that strips the
// line's comment: "#" doubled and "// " written twice, each of which that
// reader takes back as one.
std::string EscapeCommentMarks(std::string_view Text) {
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '#') out += '#';
        else if (Text.substr(i, 3) == "// ") out += "// ";
        out += Text[i];
    }
    return out;
}

} // namespace

void CloseMemberFileLocks() { MemberFileLocks().CloseUnused(); }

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
        std::optional<TKeptProcessMutexHold> lock(std::in_place, MemberFileLocks(),
                                                  "CorvaneMembers-" + LowerCase(path));

        std::string text;
        bool incomplete = false;
        LoadFileToString(path, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, &incomplete, text);
        if (incomplete && FileExistsByName(path, false)) {
            LogMaintenanceLine("SYSTEM", "Member file " + path + " cannot be read");
            return false;
        }
        // A line of the text: [Start, End) without its line end, Next where
        // the line after it starts. Lines are found from the last one up
        // and only as far as the walk goes; those that change are cut out
        // and their new forms appended in the order made.
        struct TLine {
            size_t Start, End, Next;
        };
        // The line that ends just before Next (a line end at Next - 1, or the
        // text's end for a last line without one).
        const auto lineBefore = [&text](size_t Next) {
            TLine line{0, Next, Next};
            if (Next > 0 && text[Next - 1] == '\n') --line.End;
            const size_t before = FindLastByte(std::string_view(text.data(), line.End), '\n');
            if (before != std::string_view::npos) line.Start = before + 1;
            if (line.End > line.Start && text[line.End - 1] == '\r') --line.End;
            return line;
        };
        // The dropped lines, from the last one up.
        std::vector<TLine> dropped;
        TAnsiStringList added;

        const bool every = NewMember.find('*') != std::string_view::npos;
        const std::string pattern = ExtractEmailAddress(MemberPattern);
        // A "#" of the address stands doubled in the file, and a "/" may
        // stand in an escaped "// ".
        const bool markedPattern = pattern.find_first_of("#/") != std::string::npos;
        // The address taken from a line is part of it, so a line that does
        // not hold the pattern (ASCII case aside) cannot match.
        const auto holdsPattern = [&pattern](std::string_view Line) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
            return std::search(Line.begin(), Line.end(), pattern.begin(), pattern.end(),
                               [&lower](char a, char b) { return lower(a) == lower(b); }) != Line.end();
        };
        bool result = false, changed = false, matched = false;
        for (size_t next = pattern.empty() ? 0 : text.size(); next > 0;) {
            const TLine at = lineBefore(next);
            next = at.Start;
            const std::string_view line = std::string_view(text).substr(at.Start, at.End - at.Start);
            if (!holdsPattern(line) && !(markedPattern && holdsPattern(StripComments(TrimView(line), 0)))) continue;
            // The member is the one a reader of the file sees: the line
            // trimmed and without its comment. A comment that names the
            // address is no member line, and one member indented or with a
            // comment after it is.
            const std::string_view whole = TrimView(line);
            std::string_view content = whole;
            std::string uncommented;
            if (whole.find_first_of("/#") != std::string_view::npos) {
                uncommented = StripComments(whole, 0);
                content = uncommented;
            }
            const size_t semicolon = content.find(';');
            std::string member = Trim(content.substr(0, semicolon));
            if (member.empty()) continue;
            const bool bracketed = member.find('[') != std::string::npos;
            if (bracketed) member = StripGroupBrackets(member);
            // The old address, as text and without regard to ASCII case: a
            // wildcard match would let "support-*" rename other members,
            // and a case-sensitive one would miss "John@dom.com".
            if (!SameText(ExtractEmailAddress(member), pattern)) continue;
            // The fields as written, a comment after them included, unless
            // a comment stood before them: then as read, written back in the
            // form that reads so again.
            std::string fields;
            bool fieldsAsRead = false;
            if (semicolon != std::string_view::npos) {
                const std::string_view head = content.substr(0, semicolon + 1);
                fieldsAsRead = whole.substr(0, head.size()) != head;
                fields = fieldsAsRead ? EscapeCommentMarks(Trim(content.substr(semicolon + 1)))
                                      : Trim(whole.substr(head.size()));
            }
            matched = true;
            dropped.push_back(at);
            changed = true;
            if (!DeleteOnly) {
                // The member was read without its escapes ("##" as "#"):
                // written so, a reader would take the rest for a comment.
                AppendMemberLine(added, EscapeCommentMarks(ReplaceMemberAddress(member, NewMember)),
                                 MergeMemberOptions(fields, NewFields), bracketed);
                // A reader drops the first "/*" ... "*/" of a line and no
                // other: one that the old line kept (a second one) would go
                // from the new line unless an empty one stands before it.
                if (member.find("/*") != std::string::npos ||
                    (fieldsAsRead && fields.find("/*") != std::string::npos))
                    added.Put(added.Count() - 1, "/**/ " + added[added.Count() - 1]);
                result = true;
            }
            if (!every) break;
        }
        if (!DeleteOnly && !matched && NewMember.empty()) {
            added.Add(std::string(MemberPattern) + ";");
            result = changed = true;
        }
        if (!changed) return result;

        std::reverse(dropped.begin(), dropped.end());
        // A file whose every line ends in CR LF, as this routine writes it,
        // is its own output less the dropped lines: those are cut out of it
        // in place, one move for each stretch of lines kept.
        std::string out;
        if (EveryLineEndsInCRLF(text)) {
            size_t to = 0, from = 0;
            for (const TLine& line : dropped) {
                if (from != to) std::memmove(text.data() + to, text.data() + from, line.Start - from);
                to += line.Start - from;
                from = line.Next;
            }
            if (from != to) std::memmove(text.data() + to, text.data() + from, text.size() - from);
            text.resize(to + (text.size() - from));
            out = std::move(text);
        } else {
            out.reserve(text.size() + text.size() / 8 + 256);
            size_t cut = 0;
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                const size_t next = end == std::string::npos ? text.size() : end + 1;
                if (cut < dropped.size() && dropped[cut].Start == start) {
                    ++cut;
                } else {
                    if (end == std::string::npos) end = text.size();
                    if (end > start && text[end - 1] == '\r') --end;
                    out.append(text, start, end - start);
                    out += "\r\n";
                }
                start = next;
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
