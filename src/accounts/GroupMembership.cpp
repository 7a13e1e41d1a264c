#include "accounts/GroupMembership.h"

#include <memory>
#include <unordered_set>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"
#include "lib/ObjectCollection.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "platform/Collation.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

constexpr size_t MaxMemberLength = 255;

TObject& VisitedMarker() {
    static TAnsiStringObject& marker = *new TAnsiStringObject("1");  // outlives static destructors
    return marker;
}

std::string_view FirstField(std::string_view Line) { return Line.substr(0, Line.find(';')); }

// The field after the first ";", up to the next one.
std::string_view SecondField(std::string_view Line) {
    const size_t semi = Line.find(';');
    if (semi == std::string_view::npos) return {};
    const std::string_view rest = Line.substr(semi + 1);
    return rest.substr(0, rest.find(';'));
}

std::string DomainOf(std::string_view Address) {
    const size_t at = Address.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(Address.substr(at + 1));
}

// What one expansion passes down to its nested calls.
struct TExpansion {
    TAnsiStringList* List;
    std::string_view Search;
    bool UseVisited;
    bool UsersOnly;
    THashObjectCollection* Visited;
    bool AttachPath;
    uint8_t ExcludeMask;
};

void AddMember(const TExpansion& X, std::string_view Line, int32_t Flags, std::string_view Suffix,
               std::string_view GroupPath) {
    if (!X.List) return;
    std::string text((Flags & (gmCutFields | gmGroupAccount)) == (gmCutFields | gmGroupAccount) || !Suffix.empty()
                         ? FirstField(Line)
                         : Line);
    if (!Suffix.empty()) text += ";" + std::string(Suffix) + ";";
    // The bare address of the member, without the fields that follow it.
    if (Flags & gmBareAddress) text = ExtractEmailAddress(FirstField(text));
    X.List->AddObject(std::move(text), X.AttachPath ? new TAnsiStringObject(std::string(GroupPath)) : nullptr);
}

// A domain reference: in search mode whether it is the search key's domain,
// in listing mode its users appended.
bool ExpandDomainReference(const TExpansion& X, std::string_view Name, std::string_view SearchKey, int32_t Flags,
                           std::string_view Suffix, bool IgnoreExclude) {
    if (!X.Search.empty()) return Name == SearchKey;
    if (X.List)
        CollectUserAddresses(Name, *X.List, 0, Suffix, X.UsersOnly, Flags, X.ExcludeMask, IgnoreExclude);
    return true;
}

bool IsExcluded(std::string_view Address, uint8_t Mask) {
    auto setting = std::make_unique<TUserSetting>();
    return LookupAccount(Address, *setting, true, nullptr, false) && setting->Attribute == aaUser &&
           (setting->ExcludeFlags & Mask) != 0;
}

// Adds the members gathered for a sorted List. A line the list refuses (a
// duplicate, or one after a refused duplicate) leaves its boxed group path
// to no one, so it is freed here.
void AddGathered(TAnsiStringList& List, TAnsiStringList& Gathered, bool AttachPath) {
    if (!AttachPath) {
        // Moved, not copied: the gathered lines are not used again.
        List.TakeStrings(Gathered);
        return;
    }
    auto freeRefused = [&] {
        std::unordered_set<TObject*> taken;
        for (int32_t i = 0; i < List.Count(); ++i)
            if (TObject* o = List.Objects(i)) taken.insert(o);
        for (int32_t i = 0; i < Gathered.Count(); ++i)
            if (TObject* o = Gathered.Objects(i); o && !taken.count(o)) delete o;
    };
    try {
        List.AddStrings(Gathered);
    } catch (...) {
        freeRefused();
        throw;
    }
    freeRefused();
}

} // namespace

std::string BracketGroupName(std::string_view Name) { return "[" + std::string(Name) + "]"; }

std::string StripGroupBrackets(std::string_view Text) {
    const size_t open = Text.find('[');
    if (open == std::string_view::npos) return std::string(Text);
    const size_t close = Text.find(']', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(Text.substr(open + 1, close - open - 1));
}

bool IsBracketedName(std::string_view Text) { return Text.size() >= 2 && Text.front() == '[' && Text.back() == ']'; }

bool NeedsDisplayNameQuotes(std::string_view Name) {
    constexpr std::string_view atext = "!#$%&'*+-/=?^_`{|}~";
    for (const char c : Name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && atext.find(c) == std::string_view::npos) return true;
    }
    return false;
}

bool MatchesAccountGroupName(const TUserSetting& Setting, std::string_view Domain, std::string_view Name) {
    return "[" + GetPrimaryAlias(Setting.Alias.View()) + "@" + std::string(Domain) + "]" == Name;
}

std::string GetGroupMemberFile(std::string_view Address, TUserSetting& Setting, bool NoLookup) {
    if (!NoLookup && !LookupAccount(StripGroupBrackets(Address), Setting, true, nullptr, false)) return {};
    std::string field;
    switch (Setting.Attribute) {
    case aaMailingList:
    case aaListServer:
        if (Setting.SendAllLists == alListFile) field = GetPrimaryAlias(Setting.MailingListFile.View());
        break;
    case aaGroup:
        field = GetPrimaryAlias(Setting.MailingListFile.View());
        break;
    case aaResource:
        field = GetPrimaryAlias(Setting.ResourceOrganizersFile.View());
        break;
    default:
        break;
    }
    if (field.empty()) return {};
    std::string path;
    ExpandConfigPath(field, "", false, false, path);
    return path;
}

bool ExpandGroupMembers(std::string_view Group, TAnsiStringList* List, std::string_view Search, bool IsFile,
                        bool UseVisited, std::string* OutInfo, int32_t Flags, std::string_view Suffix,
                        bool UsersOnly, THashObjectCollection* Visited, bool AttachPath, std::string_view GroupPath,
                        uint8_t ExcludeMask, bool IgnoreExclude) {
    // A sorted list would shift its lines once per member of a file out of
    // its order; the members are gathered in arrival order and added in one
    // merge, which leaves the list as adding them one by one would. A
    // dupError list raises only once the expansion has run to its end, and
    // the list's change events fire once for the whole batch, not per member.
    if (List && List->Sorted()) {
        TAnsiStringList gathered;
        bool result;
        try {
            result = ExpandGroupMembers(Group, &gathered, Search, IsFile, UseVisited, OutInfo, Flags, Suffix,
                                        UsersOnly, Visited, AttachPath, GroupPath, ExcludeMask, IgnoreExclude);
        } catch (...) {
            AddGathered(*List, gathered, AttachPath);
            throw;
        }
        AddGathered(*List, gathered, AttachPath);
        return result;
    }
    std::unique_ptr<THashObjectCollection> owned;
    if (UseVisited) {
        if (!Visited) {
            owned = std::make_unique<THashObjectCollection>();
            Visited = owned.get();
        }
        // "[g@d]" and "g@d" are one group.
        const std::string key = IsFile ? std::string(Group) : StripGroupBrackets(Group);
        if (Visited->Get(key)) return false;
        Visited->Add(key, &VisitedMarker());
    }
    const TExpansion x{List, Search, UseVisited, UsersOnly, Visited, AttachPath, ExcludeMask};
    const bool searching = !Search.empty();
    const bool wildcard = Search.find('*') != std::string_view::npos;
    bool result = !searching;
    const std::string searchKey = IsBracketedName(Search) ? StripGroupBrackets(Search) : AnsiLowerCase(DomainOf(Search));

    std::string path;
    if (IsFile) {
        path = std::string(Group);
    } else {
        auto setting = std::make_unique<TUserSetting>();
        path = GetGroupMemberFile(Group, *setting, false);
        if (path.empty() && !Group.empty()) {
            if (Group.find('@') == std::string_view::npos) {
                const bool matched =
                    ExpandDomainReference(x, StripGroupBrackets(Group), searchKey, Flags, Suffix, IgnoreExclude);
                if (searching && matched && OutInfo) *OutInfo = std::string(Suffix);
                return matched;
            }
            if (Flags & gmLocalWithoutFile) {
                if (IsLocalDomain(DomainOf(StripGroupBrackets(Group)), false)) {
                    if (List) List->AddObject(std::string(Group),
                                              AttachPath ? new TAnsiStringObject(std::string(GroupPath)) : nullptr);
                    return true;
                }
                return result;
            }
        }
        if (!path.empty() && (setting->Attribute == aaGroup || setting->Attribute == aaResource))
            Flags |= gmGroupAccount;
    }
    if (path.empty()) return result;
    // A file reached both by its group's name and by its path is read once.
    if (UseVisited && !IsFile) {
        if (Visited->Get(path)) return false;
        Visited->Add(path, &VisitedMarker());
    }

    std::string text;
    LoadFileToString(path, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, text);
    // A member file of thousands of lines is read without a copy of each
    // line: only one with a comment mark, or an address in angle brackets,
    // is made anew (in room kept from one line to the next).
    std::string stripped, extracted;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = MemberFileLine(std::string_view(text).substr(start, end - start), stripped);
        start = end + 1;
        if (line.empty()) continue;
        std::string_view member = FirstField(line).substr(0, MaxMemberLength);
        if (member.find('<') != std::string_view::npos) {
            ExtractEmailAddress(member, /*Bare=*/true, /*DropComments=*/false, /*Filter=*/false, {}, extracted);
            member = extracted;
        }
        const std::string_view lineSuffix = Suffix.empty() ? SecondField(line) : Suffix;
        bool matched = false;
        if ((Flags & gmPlainBrackets) || !IsBracketedName(member)) {
            if (searching) {
                matched = wildcard ? MatchWildcard(member, Search, true) : AnsiLowerCase(member) == Search;
            } else if (IgnoreExclude || ExcludeMask == 0 || !IsExcluded(FirstField(line), ExcludeMask)) {
                AddMember(x, line, Flags, Suffix, GroupPath);
            }
        } else if (member.find('@') == std::string::npos) {
            const std::string name = StripGroupBrackets(member);
            const bool cut = (Flags & (gmCutFields | gmGroupAccount)) == (gmCutFields | gmGroupAccount);
            const std::string_view suffix = cut && Suffix.empty() ? std::string_view() : lineSuffix;
            matched = ExpandDomainReference(x, name, searchKey, Flags, suffix, false) && searching;
        } else {
            const std::string name = StripGroupBrackets(member);
            if (name == StripGroupBrackets(Group)) continue;
            if (!UseVisited || wildcard) {
                matched = searching && MatchWildcard(name, Search, true);
            } else {
                const std::string nestedPath =
                    GroupPath.empty() ? std::string(member) : std::string(GroupPath).append("\\").append(member);
                bool nested = false;
                if (Flags & gmFollowFiles) {
                    auto setting = std::make_unique<TUserSetting>();
                    const std::string file = GetGroupMemberFile(member, *setting, false);
                    // Listed by its address only when the group was found and
                    // names a member file: no path also answers a lookup that
                    // failed, and the record then is not the group's. A group
                    // without a member file has no members to stand for.
                    if (setting->Attribute == aaGroup && (setting->GroupwareFlags & 0x04) && !file.empty()) {
                        if (!searching) AddMember(x, StripGroupBrackets(line), Flags, Suffix, GroupPath);
                        nested = !searching;
                    } else {
                        nested = ExpandGroupMembers(file, List, Search, true, UseVisited, nullptr,
                                                    Flags | gmGroupAccount, lineSuffix, UsersOnly, Visited,
                                                    AttachPath, nestedPath, ExcludeMask, false);
                    }
                } else {
                    nested = ExpandGroupMembers(member, List, Search, false, UseVisited, nullptr,
                                                Flags & ~gmGroupAccount, lineSuffix, UsersOnly, Visited, AttachPath,
                                                nestedPath, ExcludeMask, false);
                }
                if (searching) matched = nested;
            }
        }
        if (searching && matched) {
            if (OutInfo) *OutInfo = std::string(lineSuffix);
            return true;
        }
    }
    return result;
}

std::string_view MemberFileLine(std::string_view Line, std::string& Room) {
    const std::string_view line = TrimView(Line);
    // StripComments changes only a line that holds "/" or "#".
    if (line.find_first_of("/#") == std::string_view::npos) return line;
    Room = StripComments(line, 0);
    return Room;
}

bool IsGroupMember(std::string_view Address, std::string_view Group, bool UseVisited, std::string* OutInfo) {
    std::string mapped;
    MapAddressToAccountDomain(AnsiLowerCase(ExtractEmailAddress(Address)), mapped);
    mapped = AnsiLowerCase(mapped);
    // An empty search would be a listing, whose answer is always yes.
    if (mapped.empty()) return false;
    return ExpandGroupMembers(Group, nullptr, mapped, false, UseVisited, OutInfo, 0, "", true, nullptr, false, "", 0,
                              true);
}

bool MatchMemberList(std::string_view MemberList, TAnsiStringList* List, std::string_view Search, bool UsersOnly,
                     int32_t Flags, bool AttachPath, uint8_t ExcludeMask) {
    TStringArray items;
    SplitToArray(MemberList, ';', items, /*TrimAndSkipEmpty=*/true);
    bool result = false;
    for (std::string& item : items) {
        if (item.size() > MaxMemberLength) item.resize(MaxMemberLength);
        if (!IsBracketedName(item) && item.find('@') == std::string::npos && !(Flags & gmNoBracketWords))
            item = BracketGroupName(item);
        if (IsBracketedName(item)) {
            THashObjectCollection visited;
            result = ExpandGroupMembers(item, List, Search, false, true, nullptr, Flags, "", UsersOnly, &visited,
                                        AttachPath, "", ExcludeMask, true) ||
                     result;
        } else if (!Search.empty()) {
            result = item == Search || result;
        } else if (List) {
            List->Add(item);
        }
        if (!Search.empty() && result) break;
    }
    return result;
}

bool IsAddressInMemberList(std::string_view Address, std::string_view MemberList) {
    const std::string address = AnsiLowerCase(ExtractEmailAddress(Address));
    if (address.empty()) return false;
    return MatchMemberList(AnsiLowerCase(MemberList), nullptr, address, true, 0, false, 0);
}

bool CollectUserAddresses(std::string_view Domain, TAnsiStringList& List, int32_t Mode, std::string_view Suffix,
                          bool UsersOnly, int32_t Flags, uint8_t ExcludeMask, bool IgnoreExclude) {
    std::vector<std::string> domains;
    if (Mode == 0) {
        domains.emplace_back(Domain);
    } else {
        for (int32_t i = 0; i < GetDomainCount(); ++i) domains.push_back(GetDomainName(i));
    }
    // A sorted list would shift its lines once per account that the
    // enumeration gives out of the list's order: the lines are gathered in
    // arrival order and merged once, which leaves the list as adding them
    // one by one would. A list that raises on duplicates takes them one by
    // one, so that a duplicate still leaves out only the rest of its domain.
    TAnsiStringList gathered;
    TAnsiStringList& into = List.Sorted() && List.Duplicates() != dupError ? gathered : List;
    auto search = std::make_unique<TAccountSearch>();
    for (const std::string& domain : domains) {
        try {
            if (!AccountFindInit(domain, *search, UsersOnly ? "U_Type = 0" : "", 0, false, 0, true)) continue;
            while (!AccountFindNext(*search)) {
                const TUserSetting& s = search->Setting;
                const bool user = s.Attribute == aaUser;
                if (UsersOnly && (!user || (s.ExcludeFlags & 0x01) || s.AccountDisabled == usDisabledReceive ||
                                  s.AccountDisabled == usTarpit))
                    continue;
                // Only users can be administrators.
                if (Mode == 2 && !(user && s.DomainAdminType == 1)) continue;
                if (Mode == 3 && !(user && s.Properties.Admin)) continue;
                if (!IgnoreExclude && ExcludeMask != 0 && user && (s.ExcludeFlags & ExcludeMask) != 0) continue;
                std::string line = GetPrimaryAlias(s.Alias.View()) + "@" + domain;
                const std::string name = user ? GetPrimaryAlias(s.Name.View()) : std::string();
                if (!name.empty())
                    line = (NeedsDisplayNameQuotes(name) ? "\"" + name + "\"" : name) + " <" + line + ">";
                if (!Suffix.empty()) line += ";" + std::string(Suffix);
                if (Flags & gmBareAddress) line = ExtractEmailAddress(FirstField(line));
                into.Add(std::move(line));
            }
            AccountFindDone(*search);
        } catch (const std::exception&) {
            AccountFindDone(*search);  // a domain that fails is left out
        }
    }
    if (&into != &List) List.AddStrings(gathered);
    return true;
}

} // namespace corvane
