#pragma once
// The options text of the groupware list operations (ordering, paging and
// two display switches) read into TResultAttributes, the joining of a
// caller's filter onto a listing's WHERE clause, the filter macros {TAG} and
// {BITAND}, and the item listing of a folder group session over contacts
// and events together.
//
// Options text: items separated by ";" (trimmed, empty items dropped), each
// "name=value" (the value is everything after the first "="); names in any
// case: order (passes the SQL-fragment guard, else empty), limit, position
// (the rows to skip), use_tzid and private_busy ("1" sets them). Other names
// are ignored; an item with an empty name ends the reading.
//
// Macros in a filter:
//   {TAG}name{/TAG}       items of the group that carry the tag "name";
//   {BITAND}a,b{/BITAND}  a bit test of a and b in the database's dialect.
// Each is replaced from its first opening marker to the first closing
// marker after it, as long as both are found.
//
// All routines but ListGroupItems are pure text work; ListGroupItems belongs
// to the thread serving the session.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "groupware/CalendarDB.h"

namespace corvane {

class TGWSessionObject;

// Table prefixes by prefix index: 0 contacts, 1 events.
constexpr int32_t QueryPrefixContacts = 0;
constexpr int32_t QueryPrefixEvents = 1;
// "Itm" / "Evn"; "ITM" / "EVN". Empty for another index.
std::string_view QueryTablePrefix(int32_t PrefixIndex);
std::string_view QueryTablePrefixUpper(int32_t PrefixIndex);

// Reads Options into Attributes (only the fields named; the rest stay).
void ParseQueryOptions(std::string_view Options, TResultAttributes& Attributes);

// Turns Filter into "And (<filter>)" (empty stays empty); with Reset the
// attributes are cleared and Options read into them; then the macros of the
// filter are expanded for the group session at GroupIndex (-1: none, and
// macros stay as written).
void ApplyQueryOptions(const TGWSessionObject& Session, int32_t GroupIndex, int32_t PrefixIndex, bool Reset,
                       TResultAttributes& Attributes, std::string_view Options, std::string& Filter);

// The tag condition for the items of the table of PrefixIndex in GroupID
// whose links name a tag called TagName (TagName is escaped here).
std::string MakeTagCondition(int32_t PrefixIndex, std::string_view GroupID, std::string_view TagName);
// Expand the macros in Filter; true when at least one was replaced. Nothing
// happens for a GroupIndex of -1 (or one that is no group session of
// Session, for tags) or without the opening marker.
bool ExpandTagMacros(const TGWSessionObject& Session, int32_t GroupIndex, int32_t PrefixIndex, std::string& Filter);
bool ExpandBitAndMacros(int32_t GroupIndex, std::string& Filter);

// The guard of a caller's filter, before it joins a listing's or a
// deletion's condition. Macros are expanded first (outside quoted literals
// only; -1 or an unknown GroupIndex leaves {TAG} as written), then the text
// must pass the SQL-fragment guard and name only the rows of the query's
// own tables: a sub-select (or a TABLE sub-query), a name qualified by a
// table not in OwnTables, a comment, a back-quoted name or a macro marker
// left over refuse it. False, with Filter cleared, when refused; an empty
// filter passes.
bool GuardItemFilter(const TGWSessionObject& Session, int32_t GroupIndex, int32_t PrefixIndex, std::string& Filter,
                     std::initializer_list<std::string_view> OwnTables);

// The items of an open group session, contacts and events together, under
// the contact columns' names: ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder,
// ItmClass, ItmShareType, Itm_Created, Itm_Modified, Itm_Deleted and
// ItmOriginalFolder, then the columns of ColumnTemplate (a comma list in
// which every "%s" stands for the table prefix, made once with "Itm" for
// contacts and once with "Evn" for events; both must give as many columns).
// The filter names those columns; for a folder entry (gtFolder) the folder
// storage adds the entry's condition (its folder, item classes and what the
// session may see there). With Count a single row "Count_". Ordered
// and paged by Options. False, with an empty Result, when the group session
// is not open (its LastError 6), the filter is refused by the guard, or the
// query failed.
bool ListGroupItems(std::string_view GroupSessionID, std::string_view Filter, std::string_view Options,
                    std::string& Result, std::string_view ColumnTemplate, bool Count);

} // namespace corvane
