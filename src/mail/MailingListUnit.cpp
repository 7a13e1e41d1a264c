#include "mail/MailingListUnit.h"

#include "mail/MailingListThread.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "accounts/AccountRecord.h"
#include "accounts/GroupMembership.h"
#include "lib/AnsiStrings.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "mail/DedupeObject.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Collation.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

int32_t EffectiveDefault(int32_t DefaultRights) { return DefaultRights == 0 ? 3 : DefaultRights; }

} // namespace

std::string ListFilesMutexName(std::string_view MemberFile) { return "CorvaneMembers-" + LowerCase(MemberFile); }

void SplitMemberLine(std::string& Line, std::string& Rights, bool Bare) {
    const size_t first = Line.find(';');
    if (first == std::string::npos) {
        Rights.clear();
    } else {
        const size_t second = Line.find(';', first + 1);
        Rights = Trim(std::string_view(Line).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                            : second - first - 1));
        Line.resize(first);
    }
    Line = Trim(Line);
    if (!Bare) return;
    const size_t open = Line.rfind('<');
    const size_t close = open == std::string::npos ? std::string::npos : Line.find('>', open + 1);
    if (close != std::string::npos) {
        Line = Line.substr(open + 1, close - open - 1);
    } else if (!Line.empty() && Line.back() == '.') {
        Line.pop_back();
    }
}

int32_t GetMemberRights(std::string_view Rights, int32_t DefaultRights) {
    const std::string text = Trim(Rights);
    int64_t value = 0;
    bool number = !text.empty() && text.size() <= 10;
    // Over ten digits is no number here; the loop must not overflow on it.
    for (char c : number ? std::string_view(text) : std::string_view()) {
        if (c < '0' || c > '9') {
            number = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (!number || value > INT32_MAX) value = 0;
    return value == 0 ? EffectiveDefault(DefaultRights) : static_cast<int32_t>(value);
}

bool HasMemberRight(std::string_view Rights, int32_t Bit, int32_t DefaultRights) {
    return (GetMemberRights(Rights, DefaultRights) & Bit) != 0;
}

std::string MemberRightsText(int32_t Rights, int32_t DefaultRights) {
    return Rights == EffectiveDefault(DefaultRights) ? std::string() : std::to_string(Rights);
}

bool AddDeadListAddresses(TSMTPConnection& Conn, std::string_view Address) {
    if (Conn.Public.RemoveAddressFile.Empty()) return false;
    const std::string file = Conn.Public.RemoveAddressFile.Str() + ".rem";
    std::string lines;
    std::string_view list = Address.empty() ? std::string_view(Conn.Recipient) : Address;
    while (!list.empty()) {
        const size_t end = list.find(';');
        const std::string_view item = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        // A line break inside an address would add a line of its own.
        const std::string bare = ExtractEmailAddress(item);
        if (bare.empty() || bare.find_first_of("\r\n") != std::string::npos) continue;
        lines += bare + "\r\n";
    }
    if (lines.empty()) return false;
    // The distribution reads the file and deletes it, maybe in another
    // process: an append between the two would be lost.
    const TSystemProcessMutexHold held(ListFilesMutexName(Conn.Public.RemoveAddressFile.View()));
    return SaveStringToFile(lines, file, /*DeleteIfEmpty=*/false, /*Append=*/true, /*UTF8Name=*/false,
                            /*SafeReplace=*/false);
}

bool AppendRemoveAddress(TSMTPConnection& Conn, std::string_view Address) {
    if (Trim(Address).empty()) return false;
    return AddDeadListAddresses(Conn, Address);
}

// ---- Members, removals and personalisation ----

TListRun::TListRun() : User(std::make_unique<TUserSetting>()), Members(std::make_unique<TAnsiStringList>()) {
    Members->SetSorted(true);
    Members->SetDuplicates(dupIgnore);
}

TListRun::~TListRun() = default;

namespace {

// The bare address of a member line's first part, lower-cased.
std::string MemberKey(std::string_view Line) {
    std::string address(Line), rights;
    SplitMemberLine(address, rights, /*Bare=*/true);
    return AnsiLowerCase(address);
}

std::string ShortText(std::string_view Text) { return std::string(Text.substr(0, 255)); }

// Lines of a text split at LF, a CR before it dropped; a last line without
// a line end counts too.
std::vector<std::string_view> TextLines(std::string_view Text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string_view::npos) end = Text.size();
        std::string_view line = Text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The address text of a removal file as a set of ";"-framed items: the
// lines, each item of a line split at ";", blanks trimmed, empty ones left
// out.
std::vector<std::string> RemovalItems(std::string_view Text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= Text.size()) {
        const size_t end = Text.find_first_of(";\r\n", start);
        const std::string item = Trim(Text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                         : end - start));
        if (!item.empty()) items.push_back(item);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

bool Contains(const std::vector<std::string>& Sorted, const std::string& Key) {
    return std::binary_search(Sorted.begin(), Sorted.end(), Key);
}

void ExpandMemberFile(const std::string& File, TListRun& Run) {
    const int32_t options = Run.User->Attribute == aaGroup ? 35 : 33;
    ExpandGroupMembers(File, Run.Members.get(), "", /*IsFile=*/true, /*UseVisited=*/true, nullptr, options, "",
                       /*UsersOnly=*/false, nullptr, /*AttachPath=*/false, "", 0, false);
    DeleteFile(File, false);
}

// The personalisation field list for the plug-in: every placeholder name
// without "%%", each followed by ";".
std::string PlaceholderFieldList(const TListRun& Run) {
    std::string fields;
    for (const std::string& name : Run.Placeholders)
        if (name.find("%%") == std::string::npos) fields += name + ";";
    return fields;
}

} // namespace

void SplitDatabaseListText(std::string_view ListText, std::string& Connection, std::string& Query) {
    const size_t semi = ListText.find(';');
    const std::string_view a = ListText.substr(0, semi);
    std::string_view b = semi == std::string_view::npos ? std::string_view() : ListText.substr(semi + 1);
    b = b.substr(0, b.find(';'));
    TStringArray as, bs;
    SplitToArray(a, ',', as);
    SplitToArray(b, ',', bs);
    auto part = [](const TStringArray& Items, size_t I) { return I < Items.size() ? Trim(Items[I]) : std::string(); };
    Connection = part(as, 0) + ";" + part(as, 1) + ";" + part(as, 2) + ";" + part(bs, 0) + ";" + part(bs, 1) + ";" +
                 part(bs, 2);
    Connection = ShortText(Connection);
    // A from its fourth comma part on, commas included.
    size_t pos = 0;
    for (int i = 0; i < 3 && pos != std::string_view::npos; ++i) {
        pos = a.find(',', pos);
        if (pos != std::string_view::npos) ++pos;
    }
    Query = pos == std::string_view::npos ? std::string() : ShortText(a.substr(pos));
}

std::string GetListFolder(std::string_view Domain, std::string_view AliasList) {
    std::string local = GetPrimaryAlias(AliasList);
    local = local.substr(0, local.find('@'));
    return MailSettings().MailRoot.Str() + std::string(Domain) + "\\" + local + "\\";
}

std::string GetDeadAddressesFile(std::string_view Domain, std::string_view AliasList) {
    return GetListFolder(Domain, AliasList) + "deadaddresses";
}

void ApplyListRemovals(std::string_view BaseFile, bool Database, TListRun& Run) {
    const std::string removal = std::string(BaseFile) + ".rem";
    if (!FileExistsByName(removal, false)) return;
    const TSystemProcessMutexHold held(ListFilesMutexName(BaseFile));
    try {
        std::string text;
        bool incomplete = true;
        LoadFileToString(removal, /*DeleteAfter=*/false, false, false, &incomplete, text);
        if (incomplete) return;
        const std::vector<std::string> removed = RemovalItems(AnsiLowerCase(text));
        if (Database) {
            DeleteFile(removal, false);
            if (removed.empty() || !InitDBPlugin(false)) return;
            const auto remove = DBPlugin().DBRemoveEmailList;
            if (!remove) return;
            std::string connection, query;
            SplitDatabaseListText(Run.ListFile, connection, query);
            const corvane_shortstring c = MakeShortString(connection), q = MakeShortString(query);
            TDBThreadSessionGuard session;
            for (const std::string& item : removed) {
                const std::string address = ExtractEmailAddress(item);
                if (address.empty()) continue;
                const corvane_shortstring a = MakeShortString(address);
                remove(&c, &q, &a);
            }
            return;
        }
        if (removed.empty()) {
            DeleteFile(removal, false);
            return;
        }
        std::string members;
        if (!FileExistsByName(BaseFile, false)) {
            DeleteFile(removal, false);
            return;
        }
        LoadFileToString(BaseFile, false, false, false, &incomplete, members);
        if (incomplete) return;  // the list stays as it was
        std::string kept;
        kept.reserve(members.size());
        for (const std::string_view line : TextLines(members)) {
            if (Contains(removed, MemberKey(line))) continue;
            kept.append(line);
            kept += "\r\n";
        }
        // The new member file is written beside the old one, flushed and
        // renamed over it: moving the list aside to copy it back would leave
        // it without members after a crash in between. The removal file
        // goes only once the new list is in place, so a failed save is
        // tried again at the next distribution.
        if (SaveStringToFile(kept, BaseFile, false, false, false, /*SafeReplace=*/true)) DeleteFile(removal, false);
    } catch (const std::exception& e) {
        LogException("ApplyListRemovals", e);
    }
}

void LoadListMembers(TListRun& Run) {
    const uint8_t kind = Run.User->SendAllLists;
    if (kind == alODBC) {
        Run.Members->Clear();
        if (!EnsureDBPluginLoaded() || !InitDBPlugin(false)) return;
        std::string temp;
        GetUniqueTempFileName(".tmp", false, temp);
        std::string connection, query;
        SplitDatabaseListText(Run.ListFile, connection, query);
        if (Run.Fields) Run.Fields = CollectPlaceholders(Run.FileName, Run);
        const std::string fields = Run.Fields ? PlaceholderFieldList(Run) : std::string();
        if (const auto emailFile = DBPlugin().DBEmailFile) {
            // The plug-in takes an OS path.
            const corvane_shortstring c = MakeShortString(connection), q = MakeShortString(query),
                                      t = MakeShortString(ToOsPath(temp));
            TDBThreadSessionGuard session;
            emailFile(&c, &q, &t, fields.c_str());
        }
        ExpandMemberFile(temp, Run);
    } else if (kind == alDomain || kind == alAll || kind == alDomainAdmins || kind == alAdmins) {
        if (Run.Fields) CollectPlaceholders(Run.FileName, Run);
        const int32_t mode = kind == alDomain ? 0 : kind == alAll ? 1 : kind == alDomainAdmins ? 2 : 3;
        CollectUserAddresses(Run.DomainStr, *Run.Members, mode, "", /*UsersOnly=*/true, 0, 0, false);
    } else {
        if (Run.Fields) CollectPlaceholders(Run.FileName, Run);
        if (!Run.ListFile.empty()) ExpandMemberFile(Run.ListFile, Run);
    }
    if (Run.Placeholders.empty()) Run.Fields = false;
}

void MergeDuplicateMembers(TListRun& Run) {
    std::vector<std::string> kept;
    std::unordered_map<std::string, size_t> byKey;
    for (int32_t i = 0; i < Run.Members->GetCount(); ++i) {
        const std::string& line = Run.Members->Get(i);
        std::string key(line), rights;
        SplitMemberLine(key, rights, true);
        const auto found = byKey.find(key);
        if (found == byKey.end()) {
            byKey.emplace(std::move(key), kept.size());
            kept.push_back(line);
        } else if (line.size() > kept[found->second].size()) {
            kept[found->second] = line;
        }
    }
    Run.Members->Clear();
    for (std::string& line : kept) Run.Members->Add(std::move(line));
}

bool CollectPlaceholders(std::string_view MessageFile, TListRun& Run) {
    std::string text;
    LoadFileToString(MessageFile, false, false, false, nullptr, text);
    for (std::string_view line : TextLines(text)) {
        if (line.find("{{") == std::string_view::npos || line.find("}}") == std::string_view::npos) continue;
        while (true) {
            const size_t open = line.find("{{");
            if (open == std::string_view::npos) break;
            line.remove_prefix(open + 2);
            const size_t close = line.find("}}");
            // A "{{" without "}}" after it names nothing more.
            if (close == std::string_view::npos) break;
            const std::string name = Trim(line.substr(0, close));
            line.remove_prefix(close + 2);
            if (!name.empty()) Run.Placeholders.push_back(name);
        }
    }
    return !Run.Placeholders.empty();
}

std::string GetPlaceholderValue(std::string_view FieldText, std::string_view Name, TListRun& Run) {
    if (Name.find("%%") != std::string_view::npos) {
        // Restricted: the name comes from the post, and a post must not run
        // a command or include a server file for every member.
        return Run.Conn ? ExpandSystemVariables(*Run.Conn, Name, /*Restricted=*/true, false) : std::string();
    }
    const std::string key = AnsiLowerCase("&" + std::string(Name) + "=");
    const std::string fields = AnsiLowerCase(FieldText);
    const size_t at = fields.find(key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    const size_t end = FieldText.find('&', start);
    return URLDecode(FieldText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                     /*KeepPlus=*/false);
}

void PersonalizeMessage(std::string_view MessageFile, std::string_view FieldText, std::string& OutFile,
                        TListRun& Run) {
    GetUniqueTempFileName(".tmp", false, OutFile);
    std::string text;
    bool incomplete = true;
    LoadFileToString(MessageFile, false, false, false, &incomplete, text);
    if (incomplete) return;
    // The names as a set, and each name's value once per copy.
    std::unordered_set<std::string_view> names(Run.Placeholders.begin(), Run.Placeholders.end());
    size_t longest = 0;
    for (const std::string& name : Run.Placeholders) longest = std::max(longest, name.size());
    std::unordered_map<std::string_view, std::string> values;
    auto valueOf = [&](std::string_view Name) -> const std::string& {
        auto found = values.find(Name);
        if (found == values.end()) found = values.emplace(Name, GetPlaceholderValue(FieldText, Name, Run)).first;
        return found->second;
    };
    auto known = [&](std::string_view Name) { return Name.size() <= longest && names.count(Name) != 0; };
    std::string out;
    out.reserve(text.size() + 256);
    bool inHeader = true;
    for (const std::string_view line : TextLines(text)) {
        if (line.empty()) inHeader = false;
        if (line.find("{{") == std::string_view::npos || line.find("}}") == std::string_view::npos) {
            out.append(line);
            out += "\r\n";
            continue;
        }
        // One pass over the line, each "{{" matched with the next "}}":
        // searching the line again for every name of a post full of
        // placeholders would take hours per member. Values are never
        // searched again, and of nested braces ("{{{name}}") the inner
        // placeholder is the one replaced.
        size_t i = 0, close = 0;
        while (i < line.size()) {
            if (line.compare(i, 2, "{{") != 0) {
                out += line[i++];
                continue;
            }
            if (close != std::string_view::npos && close < i + 2) close = line.find("}}", i + 2);
            if (close == std::string_view::npos) {
                out.append(line.substr(i));
                break;
            }
            const std::string_view name = line.substr(i + 2, close - i - 2);
            const bool inner = name.size() > 0 && name[0] == '{' && known(name.substr(1));
            if (inner || !known(name)) {
                out += line[i++];
                continue;
            }
            std::string value = valueOf(name);
            // In the header a value stays on its line: a member's field with
            // a line break would otherwise add header lines (or end the
            // header) in that member's copy.
            if (inHeader)
                std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
            out += value;
            i = close + 2;
        }
        out += "\r\n";
    }
    SaveStringToFile(out, OutFile, false, false, false, false);
}

// ---- The journal ----

namespace {

constexpr std::string_view JournalPattern[] = {"mailfile",     "from",  "fs",         "domainstr", "recursecount",
                                               "useremail",    "isspam", "msgid",     "dedupedata", "islocalip",
                                               "processed"};

} // namespace

bool ParseListJournal(std::string_view Line, TListJournalValues& Values) {
    Values = {};
    std::string raw[std::size(JournalPattern)];
    bool seen[std::size(JournalPattern)] = {};
    size_t start = 0;
    // The keys come in their fixed order, "processed" last: its value runs
    // to the end (its pieces are joined by ";" only, never by "&").
    for (size_t k = 0; k < std::size(JournalPattern); ++k) {
        const std::string key = std::string(JournalPattern[k]) + "=";
        if (Line.compare(start, key.size(), key) != 0) break;
        start += key.size();
        size_t end = k + 1 == std::size(JournalPattern) ? Line.size() : Line.find('&', start);
        if (end == std::string_view::npos) end = Line.size();
        raw[k] = std::string(Line.substr(start, end - start));
        seen[k] = true;
        start = end == Line.size() ? end : end + 1;
    }
    // A line cut before "processed=" is no journal to resume from.
    for (const bool s : seen)
        if (!s) return false;
    auto number = [](const std::string& Text) -> uint32_t {
        uint64_t v = 0;
        for (const char c : Text) {
            if (c < '0' || c > '9' || v > 0xFFFFFFFFull / 10) return 0;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
    };
    Values.MailFile = URLDecode(raw[0], true);
    Values.From = URLDecode(raw[1], true);
    Values.MemberSource = URLDecode(raw[2], true);
    Values.DomainStr = URLDecode(raw[3], true);
    Values.RecurseCount = number(raw[4]);
    Values.UserEmail = URLDecode(raw[5], true);
    Values.IsSpam = raw[6] == "1";
    Values.MsgID = URLDecode(raw[7], true);
    Values.DedupeData = URLDecode(raw[8], true);
    Values.IsLocalIP = raw[9] == "1";
    // Each piece is one copy's encoded recipient list closed by ";"; a piece
    // without its ";" was cut off by an interruption and is not counted, so
    // its members are served again rather than taken as served.
    const std::string& processed = raw[10];
    size_t from = 0, semi;
    while ((semi = processed.find(';', from)) != std::string::npos) {
        Values.Processed += URLDecode(std::string_view(processed).substr(from, semi - from), true) + ";";
        from = semi + 1;
    }
    return true;
}

} // namespace corvane
