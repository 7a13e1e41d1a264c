#include "groupware/GWQueryOptions.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "groupware/CalendarCore.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWHelperUnit.h"
#include "platform/SysUtils.h"
#include "runtime/DBTypes.h"

namespace corvane {

namespace {

constexpr std::string_view TagOpen = "{TAG}";
constexpr std::string_view TagClose = "{/TAG}";
constexpr std::string_view BitAndOpen = "{BITAND}";
constexpr std::string_view BitAndClose = "{/BITAND}";

// A decimal number of the options; anything else (and a negative one) is 0,
// a larger one the largest count.
uint32_t OptionNumber(std::string_view Value) {
    const std::string v = Trim(Value);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) return 0;
    return n > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(n);
}

// The position of the first What at or after From that lies outside quoted
// literals ('...' and "...", a doubled quote staying inside), or npos.
size_t FindOutsideLiterals(std::string_view Text, std::string_view What, size_t From) {
    char quote = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (quote) {
            if (c == quote) {
                if (i + 1 < Text.size() && Text[i + 1] == quote)
                    ++i;
                else
                    quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (i >= From && Text.compare(i, What.size(), What) == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Replaces each Open...Close span of Text by Expand(inner) while both markers
// are found (the closing one after the opening one); true when one was. An
// opening marker inside a quoted literal (a folder name, a compared text) is
// text, never a macro; the closing marker is the first one after it, so a
// tag name may hold a quote of its own.
template <typename F>
bool ExpandMacro(std::string& Text, std::string_view Open, std::string_view Close, F Expand) {
    bool replaced = false;
    size_t from = 0;
    for (;;) {
        const size_t start = FindOutsideLiterals(Text, Open, from);
        if (start == std::string::npos) break;
        const size_t close = Text.find(Close, start + Open.size());
        if (close == std::string::npos) break;
        const std::string inner = Text.substr(start + Open.size(), close - start - Open.size());
        const std::string expansion = Expand(inner);
        Text.replace(start, close + Close.size() - start, expansion);
        // An expansion is never read again for markers.
        from = start + expansion.size();
        replaced = true;
    }
    return replaced;
}

std::string ReplaceAll(std::string_view Text, std::string_view From, std::string_view To) {
    std::string out;
    size_t start = 0, pos;
    while ((pos = Text.find(From, start)) != std::string_view::npos) {
        out.append(Text.substr(start, pos - start));
        out.append(To);
        start = pos + From.size();
    }
    out.append(Text.substr(start));
    return out;
}

} // namespace

std::string_view QueryTablePrefix(int32_t PrefixIndex) {
    return PrefixIndex == QueryPrefixContacts ? "Itm" : PrefixIndex == QueryPrefixEvents ? "Evn" : "";
}

std::string_view QueryTablePrefixUpper(int32_t PrefixIndex) {
    return PrefixIndex == QueryPrefixContacts ? "ITM" : PrefixIndex == QueryPrefixEvents ? "EVN" : "";
}

void ParseQueryOptions(std::string_view Options, TResultAttributes& Attributes) {
    size_t start = 0;
    while (start <= Options.size()) {
        size_t semi = Options.find(';', start);
        if (semi == std::string_view::npos) semi = Options.size();
        const std::string item = Trim(Options.substr(start, semi - start));
        start = semi + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string name = LowerCase(Trim(item.substr(0, eq)));
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (name.empty()) break;
        if (name == "order") {
            std::string order = value;
            SanitizeDBSQL(order, GroupwareDBType(), GroupwareDBDetails(), /*ProcessEscapes=*/false,
                          /*CheckOrderBy=*/false);
            // A sub-select in an ORDER BY would let a caller probe other
            // rows by the order it gets back; only plain column lists pass.
            // A refused value orders nothing (empty), rather than by the
            // constant "1" the order check would put in its place.
            std::string plain = order;
            CheckOrderByClause(plain);
            Attributes.Order = plain == order ? order : std::string();
        } else if (name == "limit") {
            Attributes.Limit = OptionNumber(value);
        } else if (name == "position") {
            Attributes.Index = OptionNumber(value);
        } else if (name == "use_tzid") {
            Attributes.TZHandling = Trim(value) == "1";
        } else if (name == "private_busy") {
            Attributes.PrivateBusy = Trim(value) == "1";
        }
    }
}

void ApplyQueryOptions(const TGWSessionObject& Session, int32_t GroupIndex, int32_t PrefixIndex, bool Reset,
                       TResultAttributes& Attributes, std::string_view Options, std::string& Filter) {
    // Bracketed, so an Or of the filter cannot reach past the terms before it.
    Filter = MakeAndClause(Filter, /*Bare=*/false);
    if (Reset) {
        Attributes = TResultAttributes{};
        if (!Options.empty()) ParseQueryOptions(Options, Attributes);
    }
    if (!Filter.empty()) {
        ExpandTagMacros(Session, GroupIndex, PrefixIndex, Filter);
        ExpandBitAndMacros(GroupIndex, Filter);
    }
}

std::string MakeTagCondition(int32_t PrefixIndex, std::string_view GroupID, std::string_view TagName) {
    return std::string(QueryTablePrefixUpper(PrefixIndex)) +
           "_ID In (Select TGLITM_ID From TagLinks, Tags Where TGLTAG_ID = TAG_ID And TAGGRP_ID = " +
           QuoteSQLString(GroupID) + " And TagName = " + QuoteSQLString(TagName) + ")";
}

bool ExpandTagMacros(const TGWSessionObject& Session, int32_t GroupIndex, int32_t PrefixIndex, std::string& Filter) {
    if (GroupIndex < 0 || Filter.find(TagOpen) == std::string::npos) return false;
    if (GroupIndex >= static_cast<int32_t>(Session.GroupSessions.size())) return false;
    const std::string groupID = Session.GroupSessions[GroupIndex].GroupID;
    return ExpandMacro(Filter, TagOpen, TagClose,
                       [&](const std::string& Inner) { return MakeTagCondition(PrefixIndex, groupID, Inner); });
}

bool ExpandBitAndMacros(int32_t GroupIndex, std::string& Filter) {
    if (GroupIndex < 0 || Filter.find(BitAndOpen) == std::string::npos) return false;
    const TDBType type = GroupwareDBType();
    return ExpandMacro(Filter, BitAndOpen, BitAndClose, [&](const std::string& Inner) {
        const size_t comma = Inner.find(',');
        const std::string a = Inner.substr(0, comma);
        const std::string b = comma == std::string::npos ? std::string() : Inner.substr(comma + 1);
        return FormatDBBitTest(a, b, type);
    });
}

namespace {

constexpr char TagSlot = '\x01';

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// True when Filter, read with the quoting rules of one dialect (Backslash: a
// backslash inside a literal escapes the next character, as MySQL reads it),
// names nothing but the rows of the query's own tables: no sub-select, no
// name qualified by another table, no comment, no back-quoted name (whose
// quotes the other rules do not see), no macro marker left unexpanded, and
// every literal closed.
bool NamesOwnRowsOnly(std::string_view Filter, const std::initializer_list<std::string_view>& OwnTables,
                      bool Backslash) {
    char quote = 0;
    const size_t n = Filter.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = Filter[i];
        if (quote) {
            if (Backslash && c == '\\') {
                ++i;
            } else if (c == quote) {
                if (i + 1 < n && Filter[i + 1] == quote)
                    ++i;
                else
                    quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '`' || c == '#' || c == '{' || c == '}') {
            return false;
        } else if ((c == '-' || c == '/') && i + 1 < n && Filter[i + 1] == (c == '-' ? '-' : '*')) {
            return false;
        } else if (IsWordStart(c) && (i == 0 || !IsWordChar(Filter[i - 1]))) {
            size_t end = i;
            while (end < n && IsWordChar(Filter[end])) ++end;
            const std::string_view word = Filter.substr(i, end - i);
            // "Table name" is a whole sub-query on MySQL 8.
            if (SameText(word, "select") || SameText(word, "table")) return false;
            size_t next = end;
            while (next < n && std::isspace(static_cast<unsigned char>(Filter[next]))) ++next;
            if (next < n && Filter[next] == '.') {
                bool own = false;
                for (std::string_view t : OwnTables) own = own || SameText(word, t);
                if (!own) return false;
            }
            i = end - 1;
        }
    }
    return quote == 0;
}

} // namespace

bool GuardItemFilter(const TGWSessionObject& Session, int32_t GroupIndex, int32_t PrefixIndex, std::string& Filter,
                     std::initializer_list<std::string_view> OwnTables) {
    if (Filter.empty()) return true;
    bool ok = Filter.find(TagSlot) == std::string::npos;
    // Macros first, so the guard reads what will run. A tag condition is our
    // own sub-select over the group's tags: it waits in a numbered slot until
    // the caller's text has passed.
    std::vector<std::string> tags;
    if (ok && GroupIndex >= 0 && GroupIndex < static_cast<int32_t>(Session.GroupSessions.size())) {
        const std::string groupID = Session.GroupSessions[GroupIndex].GroupID;
        ExpandMacro(Filter, TagOpen, TagClose, [&](const std::string& Inner) {
            tags.push_back(MakeTagCondition(PrefixIndex, groupID, Inner));
            return std::string(1, TagSlot) + std::to_string(tags.size() - 1) + TagSlot;
        });
    }
    if (ok) ExpandBitAndMacros(GroupIndex, Filter);
    ok = ok && SanitizeDBSQL(Filter, GroupwareDBType(), GroupwareDBDetails(), /*ProcessEscapes=*/true,
                             /*CheckOrderBy=*/false);
    // MySQL reads a backslash in a literal as an escape (doubled above when
    // its details say so): both readings must agree that nothing reaches
    // past the query's own rows.
    ok = ok && NamesOwnRowsOnly(Filter, OwnTables, false) &&
         (GroupwareDBType() != dbtMySQL || NamesOwnRowsOnly(Filter, OwnTables, true));
    if (!ok) {
        Filter.clear();
        return false;
    }
    for (size_t i = 0; i < tags.size(); ++i) {
        const std::string slot = std::string(1, TagSlot) + std::to_string(i) + TagSlot;
        const size_t at = Filter.find(slot);
        if (at != std::string::npos) Filter.replace(at, slot.size(), tags[i]);
    }
    return true;
}

bool ListGroupItems(std::string_view GroupSessionID, std::string_view Filter, std::string_view Options,
                    std::string& Result, std::string_view ColumnTemplate, bool Count) {
    Result.clear();
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    TGWSessionObject& o = *session;
    std::string filter(Filter);
    if (!GuardItemFilter(o, index, QueryPrefixContacts, filter, {"ITM"})) return false;
    BuildFolderFilter(o, index, ItemKindContacts, 0, filter);
    TResultAttributes attributes;
    ApplyQueryOptions(o, index, QueryPrefixContacts, /*Reset=*/true, attributes, Options, filter);
    std::string contactPart, eventPart;
    if (!ColumnTemplate.empty()) {
        contactPart = ", " + ReplaceAll(ColumnTemplate, "%s", "Itm");
        eventPart = ", " + ReplaceAll(ColumnTemplate, "%s", "Evn");
    }
    const std::string group = QuoteSQLString(o.GroupSessions[index].GroupID);
    const std::string sql =
        std::string("Select ") + (Count ? "Count(ITM_ID) As Count_" : "*") +
        " From (Select ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass, ItmShareType, Itm_Created, "
        "Itm_Modified, Itm_Deleted, ItmOriginalFolder" +
        contactPart + " From ContactItem Where ITMGRP_ID = " + group +
        " Union All Select EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, Evn_Created, "
        "Evn_Modified, Evn_Deleted, EvnOriginalFolder" +
        eventPart + " From Event Where EVNGRP_ID = " + group + ") ITM Where 1 = 1 " + filter;
    if (!QueryToResult(sql, &attributes, false, Result)) {
        Result.clear();
        o.LastError = 4;
        return false;
    }
    return true;
}

} // namespace corvane
