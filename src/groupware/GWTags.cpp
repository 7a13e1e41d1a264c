/*
 * Writes the tag rows of a group, links items to them, and keeps the items' own tag text and the
 * session's tag cache in step with those rows. SetItemTags checks rights, has WriteItemTagLinks
 * replace the links, then writes the text. Names are resolved through the TTags cache, loaded per
 * group on first use, and a missing name becomes a new row. Statements may be queued until a
 * commit, so TTag::Save and TTags::DeleteTag register an undo of the cache change with
 * RunAfterRollback. The item hooks are one shared set behind a lock, while each cache belongs to
 * one session.
 */
#include "groupware/GWTags.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWQueryOptions.h"
#include "groupware/GWTransactions.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"

namespace corvane {

namespace {

// Guards GHooks, which is read and replaced as a whole set.
std::mutex GHooksLock;
TTagItemHooks GHooks;

// Hands out a copy, so the lock is released before a hook is called. A hook may therefore take
// long or call back into this unit without blocking on GHooksLock.
TTagItemHooks Hooks() {
    std::lock_guard<std::mutex> l(GHooksLock);
    return GHooks;
}

bool ValidIndex(const TGWSessionObject& O, int32_t GroupIndex) {
    return GroupIndex >= 0 && GroupIndex < static_cast<int32_t>(O.GroupSessions.size());
}

// The record lines of a result text, each split into its decoded fields.
std::vector<std::vector<std::string>> ResultRows(std::string_view Text) {
    // The first line is skipped as a heading, and a text without a line feed gives no rows. A
    // field counts only when "&" ends it, so anything after the last "&" is dropped. For example,
    // a heading line followed by "12&Red%20Wine&" gives one row with the fields "12" and "Red
    // Wine".
    std::vector<std::vector<std::string>> rows;
    size_t start = Text.find('\n');
    // start stands on a line feed here. The second test ends the loop at a final line feed, which
    // has no record after it; a last line without one sets start to npos below.
    while (start != std::string_view::npos && start + 1 < Text.size()) {
        ++start;
        size_t lf = Text.find('\n', start);
        std::string_view line = Text.substr(start, (lf == std::string_view::npos ? Text.size() : lf) - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string> fields;
        size_t f = 0, amp;
        while ((amp = line.find('&', f)) != std::string_view::npos) {
            fields.push_back(URLDecode(line.substr(f, amp - f)));
            f = amp + 1;
        }
        if (!fields.empty()) rows.push_back(std::move(fields));
        start = lf;
    }
    return rows;
}

// Writes RowText straight into the item row when no item unit is installed.
std::string WriteItemRow(TGWSessionObject& O, int32_t GroupIndex, bool IsEvent, std::string_view RowText,
                         std::string_view ItemID) {
    // The group condition keeps the update inside the entry's group, even when ItemID names an
    // item of another one. The answer is the item id, or empty when no statement could be built or
    // run, as the hooks answer too.
    std::string id(ItemID);
    const std::string sql = BuildInsertOrUpdateSQL(
        RowText, id, IsEvent ? "Event" : "ContactItem", IsEvent ? "EVN_ID" : "ITM_ID", {}, /*ForceInsert=*/false,
        std::string(IsEvent ? " And EVNGRP_ID = " : " And ITMGRP_ID = ") +
            QuoteSQLString(O.GroupSessions[GroupIndex].GroupID));
    if (id.empty() || sql.empty() || !ExecSessionSQL(O, sql, false)) return {};
    return id;
}

// Each kind of item has its own hook, so one may be installed while the other still falls back to
// the plain row write. Options reach the hooks only; the plain row write has no use for them.
// GroupIndex must already be checked.
std::string WriteItemInfo(TGWSessionObject& O, int32_t GroupIndex, bool IsEvent, std::string_view RowText,
                          std::string_view ItemID, std::string_view Options) {
    const TTagItemHooks hooks = Hooks();
    const std::string& gsid = O.GroupSessions[GroupIndex].GroupSessionID;
    if (IsEvent && hooks.AddEventInfo) return hooks.AddEventInfo(gsid, RowText, ItemID, Options);
    if (!IsEvent && hooks.AddContactInfo) return hooks.AddContactInfo(gsid, RowText, ItemID, Options);
    return WriteItemRow(O, GroupIndex, IsEvent, RowText, ItemID);
}

bool ItemIsEvent(const TGWSessionObject& O, int32_t GroupIndex, std::string_view ItemID) {
    const TGroupSession& g = O.GroupSessions[GroupIndex];
    if (const auto hook = Hooks().IsEventItem) return hook(g.FolderType, g.GroupID, ItemID);
    return IsEventItem(g.FolderType, g.GroupID, ItemID);
}

// Renames OldName to NewName (Remove: drops OldName) in the tag text of every
// event and contact of the group linked to the tag OldName. False when a
// listing failed or an item could not be written.
bool RenameInItemTexts(TGWSessionObject& O, int32_t GroupIndex, std::string_view OldName, std::string_view NewName,
                       bool Remove) {
    // Events and contacts are listed and rewritten in turn, each item through WriteItemInfo. The
    // items are found by OldName, so callers must run this while the tag row still has that name
    // and its links still exist. The group id is copied because the item writes in between may run
    // hooks.
    bool ok = true;
    const std::string groupID = O.GroupSessions[GroupIndex].GroupID;
    for (const bool isEvent : {true, false}) {
        const int32_t prefix = isEvent ? QueryPrefixEvents : QueryPrefixContacts;
        const char* column = isEvent ? "EvnType" : "ItmCategory";
        std::string filter = "{TAG}" + std::string(OldName) + "{/TAG}";
        ExpandTagMacros(O, GroupIndex, prefix, filter);
        const std::string sql = std::string("Select ") + (isEvent ? "EVN_ID, EvnType From Event Where EVNGRP_ID = "
                                                                  : "ITM_ID, ItmCategory From ContactItem Where "
                                                                    "ITMGRP_ID = ") +
                                QuoteSQLString(groupID) + " And " + filter;
        std::string result;
        if (!QueryToResult(sql, nullptr, false, result)) {
            ok = false;
            // A failed listing of events does not keep the contacts from being rewritten; the
            // failure is remembered in ok.
            continue;
        }
        for (const std::vector<std::string>& row : ResultRows(result)) {
            if (row.size() < 2) continue;
            // The text is split, changed and joined again, which also tidies it. For example,
            // "Red,Blue , red" is read as Red and Blue, and renaming Red to Green writes "Green,
            // Blue".
            TTagNameList names(row[1]);
            if (Remove)
                names.Delete(OldName);
            else
                names.Rename(OldName, NewName);
            std::string rowText;
            AppendParam(rowText, column, names.GetText());
            if (WriteItemInfo(O, GroupIndex, isEvent, rowText, row[0], {}).empty()) ok = false;
        }
    }
    return ok;
}

// The session's hook for dropping cached tags. Init comes first because the session may not have
// used tags yet, and ReleaseTags needs the object. The next GetGroup then reads the group from the
// database again.
void ForgetTags(TGWSessionObject& Session, std::string_view GroupID) {
    TTags::Init(Session);
    Session.Tags->ReleaseTags(Session, GroupID);
}

} // namespace

// Names that differ only in case are one key in the maps using this order. Since the maps hold
// strings but are searched by string_view, the is_transparent mark in the type is what lets find
// work without building a string.
bool TTagNameLess::operator()(std::string_view A, std::string_view B) const { return CompareText(A, B) < 0; }

// ---- TTag ------------------------------------------------------------------------------

std::string TTag::Save(TGWSessionObject& O, int32_t GroupIndex, const TTag* TagObj, std::string_view NewName,
                       std::string_view Parameters) {
    if (!ValidIndex(O, GroupIndex)) return {};
    std::string params;
    AppendParam(params, "TagName", NewName);
    params += Parameters;
    std::string id;
    if (TagObj) {
        id = TagObj->TagID;
        // This comparison respects case, unlike the cache, so changing "red" to "Red" also
        // rewrites the item texts. It has to come before the tag row is updated, because the items
        // are looked up under the old name.
        if (TagObj->TagName != NewName) RenameInItemTexts(O, GroupIndex, TagObj->TagName, NewName, false);
    }
    const std::string groupID = O.GroupSessions[GroupIndex].GroupID;
    std::string extra;
    AppendParam(extra, "TAGGRP_ID", groupID);
    const std::string sql = BuildInsertOrUpdateSQL(params, id, "Tags", "TAG_ID", extra, /*ForceInsert=*/false,
                                                   " And TAGGRP_ID = " + QuoteSQLString(groupID));
    if (sql.empty() || !ExecSessionSQL(O, sql, false)) return {};
    // The callers enter the tag in the session's cache at once, while a
    // queued row waits for the commit: a cache that kept a row taken back
    // would link later items to a tag that no row holds.
    const std::string oldName = TagObj ? TagObj->TagName : std::string();
    // Only a new or renamed tag changes the names in the cache, so an update that keeps the name
    // needs no undo. The strings are captured by value because TagObj may be freed by UpdateTag
    // before a rollback happens; O itself is held by reference.
    if (!TagObj || oldName != NewName)
        RunAfterRollback(O, [&O, groupID, id, newName = std::string(NewName), oldName] {
            if (O.Tags) O.Tags->TakeBackSave(groupID, id, newName, oldName);
        });
    return id;
}

// A link row does not tell whether its item is an event or a contact, so both tables are updated
// through the same sub-select, and ids of the other kind match nothing. The second statement is
// tried even when the first one fails.
bool TTag::TouchItems(TGWSessionObject& O) const {
    const std::string now = std::to_string(DateTimeToUnixTime(NowUTC()));
    bool ok = true;
    for (const bool isEvent : {true, false}) {
        const std::string table = isEvent ? "Event" : "ContactItem";
        const std::string prefix = isEvent ? "Evn" : "Itm";
        const std::string upper = isEvent ? "EVN" : "ITM";
        if (!ExecSessionSQL(O,
                            "Update " + table + " Set " + prefix + "_Modified = " + now + " Where " + upper +
                                "_ID In (Select TGLITM_ID From TagLinks Where TGLTAG_ID = " + QuoteSQLString(TagID) +
                                ")",
                            false))
            ok = false;
    }
    return ok;
}

bool TTag::DeleteTagLinks(TGWSessionObject& O, int32_t GroupIndex) const {
    if (!ValidIndex(O, GroupIndex)) return false;
    // The names come out of the item texts first, since the links removed below are what the
    // lookup of those items relies on.
    RenameInItemTexts(O, GroupIndex, TagName, {}, /*Remove=*/true);
    // The sub-select on Tags makes the statement delete nothing when this tag belongs to another
    // group. It also means that the tag row must still exist when the links are removed.
    return ExecSessionSQL(O,
                          "Delete From TagLinks Where TGLTAG_ID = " + QuoteSQLString(TagID) +
                              " And TGLTAG_ID In (Select TAG_ID From Tags Where TAGGRP_ID = " +
                              QuoteSQLString(O.GroupSessions[GroupIndex].GroupID) + ")",
                          false);
}

// The links must go before the row: DeleteTagLinks checks the group through the Tags row and would
// match no links once that row was gone. The session's cache is not touched here; TTags::DeleteTag
// does that.
bool TTag::DeleteTag(TGWSessionObject& O, int32_t GroupIndex) const {
    if (!DeleteTagLinks(O, GroupIndex)) return false;
    return ExecSessionSQL(O,
                          "Delete From Tags Where TAGGRP_ID = " + QuoteSQLString(O.GroupSessions[GroupIndex].GroupID) +
                              " And TAG_ID = " + QuoteSQLString(TagID),
                          false);
}

// ---- TTags -----------------------------------------------------------------------------

void TTags::Init(TGWSessionObject& O) {
    if (!O.Tags) O.Tags = std::make_shared<TTags>();
}

// The pointer belongs to the cache and ends when ReleaseTags drops the group, so it should not be
// kept across calls that may release tags.
TTagGroup* TTags::GetGroup(TGWSessionObject& O, int32_t GroupIndex) {
    if (!ValidIndex(O, GroupIndex)) return nullptr;
    const std::string& groupID = O.GroupSessions[GroupIndex].GroupID;
    auto it = Groups.find(groupID);
    if (it != Groups.end()) return it->second.get();
    auto group = std::make_unique<TTagGroup>();
    // The group is filled before it is entered in Groups, so a failed load leaves no empty group
    // behind that would pass for one without tags.
    if (!ReloadTags(O, GroupIndex, *group)) return nullptr;
    return Groups.emplace(groupID, std::move(group)).first->second.get();
}

TTag* TTags::GetTag(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag) {
    TTagGroup* group = GetGroup(O, GroupIndex);
    if (!group) return nullptr;
    auto it = group->List.find(Tag);
    return it == group->List.end() ? nullptr : it->second.get();
}

// Empty means either that the name is unknown or that the tags could not be loaded. A caller that
// creates missing tags must tell the two apart by calling GetGroup first, as WriteItemTagLinks
// does.
std::string TTags::GetTagID(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag) {
    TTag* tag = GetTag(O, GroupIndex, Tag);
    return tag ? tag->TagID : std::string();
}

bool TTags::ReloadTags(TGWSessionObject& O, int32_t GroupIndex, TTagGroup& Grp) {
    // Cleared before any test, so that a false answer leaves no old tags in Grp. This frees the
    // TTag objects, and pointers to them end here.
    Grp.List.clear();
    if (!ValidIndex(O, GroupIndex)) return false;
    std::string result;
    if (!QueryToResult("Select TAG_ID, TagName From Tags Where TAGGRP_ID = " +
                           QuoteSQLString(O.GroupSessions[GroupIndex].GroupID),
                       nullptr, false, result))
        return false;
    for (const std::vector<std::string>& row : ResultRows(result)) {
        if (row.size() < 2) continue;
        // Rows whose names differ only in case share one entry and the later row wins. For
        // example, id 1 "Red" followed by id 2 "red" leaves a single entry with id 2.
        Grp.List.insert_or_assign(row[1], std::make_unique<TTag>(row[0], row[1]));
    }
    return true;
}

// A group that is not cached stays so, and its tags are read from the database when first needed.
// An empty Tag with an OldTag given only drops the old entry.
TTag* TTags::UpdateTag(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag, std::string_view TagID,
                       std::string_view OldTag) {
    if (!ValidIndex(O, GroupIndex)) return nullptr;
    auto it = Groups.find(O.GroupSessions[GroupIndex].GroupID);
    if (it == Groups.end()) return nullptr;
    TTagGroup& group = *it->second;
    if (!OldTag.empty()) {
        auto old = group.List.find(OldTag);
        // The old entry must go before the new one is entered. With "red" renamed to "Red" both
        // are the same key, so erasing afterwards would remove the new tag. A pointer to the old
        // TTag is invalid from here on.
        if (old != group.List.end()) group.List.erase(old);
    }
    if (Tag.empty()) return nullptr;
    auto tag = std::make_unique<TTag>(TagID, Tag);
    TTag* p = tag.get();
    group.List.insert_or_assign(std::string(Tag), std::move(tag));
    return p;
}

bool TTags::DeleteTag(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag) {
    if (!ValidIndex(O, GroupIndex)) return false;
    auto it = Groups.find(O.GroupSessions[GroupIndex].GroupID);
    if (it == Groups.end()) return false;
    auto tag = it->second->List.find(Tag);
    if (tag == it->second->List.end()) return false;
    // Copied before the erase, which frees the tag, because the undo below may run much later.
    const std::string groupID = it->first, tagID = tag->second->TagID, name = tag->second->TagName;
    it->second->List.erase(tag);
    // The row's deletion waits for the commit: a cache that stayed without
    // the name after it was taken back would make the name a second time.
    RunAfterRollback(O, [&O, groupID, tagID, name] {
        if (O.Tags) O.Tags->TakeBackDelete(groupID, tagID, name);
    });
    return true;
}

// Undoes the cache side of TTag::Save. If tag 7 was renamed from Red to Blue, Blue is dropped and
// Red comes back with id 7; for a new tag OldName is empty and the name just goes. A group no
// longer cached needs nothing, as its next load reads the rows.
void TTags::TakeBackSave(std::string_view GroupID, std::string_view TagID, std::string_view NewName,
                         std::string_view OldName) {
    auto it = Groups.find(GroupID);
    if (it == Groups.end()) return;
    TTagGroup& group = *it->second;
    auto made = group.List.find(NewName);
    // The id is compared so that an entry made since then under the same name, but for another
    // tag, is left alone.
    if (made != group.List.end() && made->second->TagID == TagID) group.List.erase(made);
    if (!OldName.empty()) group.List.insert_or_assign(std::string(OldName), std::make_unique<TTag>(TagID, OldName));
}

// Makes a new TTag from the saved id and name, so pointers taken before the deletion do not become
// valid again.
void TTags::TakeBackDelete(std::string_view GroupID, std::string_view TagID, std::string_view Name) {
    auto it = Groups.find(GroupID);
    if (it == Groups.end()) return;
    it->second->List.insert_or_assign(std::string(Name), std::make_unique<TTag>(TagID, Name));
}

// Frees the TTag objects of the dropped groups. An unknown group id is no error.
void TTags::ReleaseTags(TGWSessionObject&, std::string_view GroupID) {
    if (GroupID.empty()) {
        Groups.clear();
        return;
    }
    auto it = Groups.find(GroupID);
    if (it != Groups.end()) Groups.erase(it);
}

// ---- TTagNameList ------------------------------------------------------------------------

namespace {
// Ignores case, as the cache does, and answers -1 when the name is not in the list.
int32_t IndexOfName(const TAnsiStringList& List, std::string_view Name) {
    for (int32_t i = 0; i < List.Count(); ++i)
        if (SameText(List[i], Name)) return i;
    return -1;
}
} // namespace

// Gives a text that SetText reads back to the same names, since it splits at the comma and trims
// the space.
std::string TTagNameList::GetText() const {
    std::string text;
    for (int32_t i = 0; i < List.Count(); ++i) {
        if (i > 0) text += ", ";
        text += List[i];
    }
    return text;
}

void TTagNameList::SetText(std::string_view Tags) {
    List.Clear();
    size_t start = 0;
    // Start may equal the size, which happens for an empty text or after a final comma; the piece
    // is then empty and Add drops it. For example, "Red, blue,,RED" gives Red and blue: the empty
    // piece and the repeated name are left out, and the first spelling stays.
    while (start <= Tags.size()) {
        size_t comma = Tags.find(',', start);
        if (comma == std::string_view::npos) comma = Tags.size();
        Add(Trim(Tags.substr(start, comma - start)));
        start = comma + 1;
    }
}

void TTagNameList::Add(std::string_view Tag) {
    if (Tag.empty() || IndexOfName(List, Tag) >= 0) return;
    List.Add(std::string(Tag));
}

// Removing the first match is enough, because Add lets no name in twice.
void TTagNameList::Delete(std::string_view Tag) {
    const int32_t i = IndexOfName(List, Tag);
    if (i >= 0) List.Delete(i);
}

// Keeps the list free of duplicates. In "Red, Blue", renaming Red to Blue leaves "Blue", while
// renaming Red to RED finds the same position for both names and just changes the spelling. An
// empty NewTag removes the old name.
void TTagNameList::Rename(std::string_view OldTag, std::string_view NewTag) {
    const int32_t i = IndexOfName(List, OldTag);
    if (i < 0) return;
    const int32_t j = IndexOfName(List, NewTag);
    if (NewTag.empty() || (j >= 0 && j != i))
        List.Delete(i);
    else
        List.Put(i, std::string(NewTag));
}

// ---- SetItemTags -------------------------------------------------------------------------

static std::string ItemOfEntryCondition(const TGWSessionObject& O, int32_t GroupIndex, bool IsEvent,
                                        std::string_view ItemID) {
    // GroupIndex is not checked here; both callers have done so before. The condition ties the
    // item to the entry's group, so an id from elsewhere selects no row.
    const TGroupSession& g = O.GroupSessions[static_cast<size_t>(GroupIndex)];
    const int32_t kind = IsEvent ? ItemKindEvents : ItemKindContacts;
    const std::string prefix(ItemPrefix(kind, true));
    std::string condition = prefix + "_ID = " + QuoteSQLString(ItemID) + " And " + prefix +
                            "GRP_ID = " + QuoteSQLString(g.GroupID);
    // Only a real folder narrows the condition further. The brackets keep the folder condition
    // whole when it is joined by And.
    if (g.GroupType == gtFolder && !g.VirtualFolder)
        condition += " And (" + BuildItemFolderCondition(O, g, kind, FolderFilterAnyOwner) + ")";
    return condition;
}

bool WriteItemTagLinks(TGWSessionObject& O, int32_t GroupIndex, bool IsEvent, std::string_view ItemID,
                       std::string_view Tags, bool& Complete) {
    // Set before any return, so the caller's variable never keeps an older value.
    Complete = false;
    if (!ValidIndex(O, GroupIndex) || ItemID.empty()) return false;
    const TTagNameList names(Tags);
    // With no names the cache is not needed: the old links are removed and the loop below does not
    // run, so O.Tags may stay unset.
    if (names.List.Count() > 0) {
        TTags::Init(O);
        // Without the group's tags every name would look new and be
        // made a second time; nothing is changed then.
        if (!O.Tags->GetGroup(O, GroupIndex)) return false;
    }
    // The statements test the item when they run, so that an item written
    // earlier in the same session transaction is reached, and an item of
    // another folder or group never is.
    const std::string table(ItemTableName(IsEvent));
    const std::string prefix(ItemPrefix(IsEvent ? ItemKindEvents : ItemKindContacts, true));
    const std::string condition = ItemOfEntryCondition(O, GroupIndex, IsEvent, ItemID);
    bool result = RemoveItemTagLinks(O, ItemID, "Select " + prefix + "_ID From " + table + " Where " + condition);
    // Starts from the outcome of the removal and can only turn false after that, while result
    // turns true as soon as one link is written.
    Complete = result;
    // Taken once, so that the names of one call are handled by the same set of hooks even if it is
    // replaced meanwhile.
    const TTagItemHooks hooks = Hooks();
    for (int32_t i = 0; i < names.List.Count(); ++i) {
        const std::string& name = names.List[i];
        std::string tagID = O.Tags->GetTagID(O, GroupIndex, name);
        if (tagID.empty()) {
            const std::string groupSessionID = O.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID;
            if (hooks.SaveTag) {
                tagID = hooks.SaveTag(groupSessionID, name);
            } else {
                // Save writes the row but leaves the cache alone. UpdateTag then enters the new
                // id, so the next item with this name finds the tag instead of making another.
                tagID = TTag::Save(O, GroupIndex, nullptr, name, {});
                if (!tagID.empty()) {
                    O.Tags->UpdateTag(O, GroupIndex, name, tagID, {});
                    // Sessions that cached the group's tags would
                    // otherwise make the same name a second time.
                    NotifyTagsChanged(O, O.GroupSessions[static_cast<size_t>(GroupIndex)].GroupID);
                }
            }
            if (tagID.empty()) {
                Complete = false;
                // One tag that could not be made does not keep the remaining names from being
                // linked.
                continue;
            }
        }
        // Selecting constants from the item table adds a link only when the condition finds the
        // item. When it finds none, the statement still runs without error and inserts nothing.
        const std::string sql = "Insert Into TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) Select " +
                                QuoteSQLString(GenerateItemID()) + ", " + QuoteSQLString(ItemID) + ", " +
                                QuoteSQLString(tagID) + " From " + table + " Where " + condition;
        if (ExecSessionSQL(O, sql, false))
            result = true;
        else
            Complete = false;
    }
    return result;
}

bool SetItemTags(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Tags,
                 std::string_view Options) {
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    TGWSessionObject& o = *session;
    bool result = false;
    try {
        // A virtual entry is scoped by group only: its items are reached
        // through the member entry that holds them.
        o.LastError = 5;
        if (o.GroupSessions[static_cast<size_t>(index)].VirtualFolder && !ResolveVirtualItemGroup(o, index, ItemID))
            return false;
        // The links are changed only where the tag text may be written.
        o.LastError = 3;
        const TGroupRights& rights = o.GroupSessions[static_cast<size_t>(index)].Rights;
        // Ownership is looked up only when the entry lacks the Modify right.
        if (!rights.Modify && !IsOwnItem(o, index, ItemID)) return false;
        o.LastError = 4;
        const bool isEvent = ItemIsEvent(o, index, ItemID);
        // Outside a session transaction an item the entry does not hold is
        // refused at once; inside one the statements test it when they run.
        if (o.Transaction->Index == 0) {
            // A failed query refuses the item just as an empty result does.
            std::string found;
            if (!QueryToResult("Select " + std::string(ItemPrefix(isEvent ? ItemKindEvents : ItemKindContacts, true)) +
                                   "_ID From " + std::string(ItemTableName(isEvent)) + " Where " +
                                   ItemOfEntryCondition(o, index, isEvent, ItemID),
                               nullptr, false, found) ||
                ResultIsEmpty(found))
                return false;
        }
        bool complete = false;
        result = WriteItemTagLinks(o, index, isEvent, ItemID, Tags, complete);
        // Links that could not be touched at all keep their text with them.
        if (!result && !complete) return false;
        // The text is written with the names as the caller gave them, not as the trimmed list. The
        // answer stays that of the links, whatever this write returns.
        std::string rowText;
        AppendParam(rowText, isEvent ? "EvnType" : "ItmCategory", Tags);
        WriteItemInfo(o, index, isEvent, rowText, ItemID, Options);
    } catch (const std::exception& e) {
        // The answer is then what had been reached: false when the links were not finished, true
        // when only the writing of the text threw.
        LogDBError(e.what());
    }
    return result;
}

void NotifyTagsChanged(TGWSessionObject& O, std::string_view GroupID) {
    // Told before the commit, another session would reload the tags without
    // the new row and keep them so.
    RunAfterCommit(O, [&O, groupID = std::string(GroupID)] {
        NotifyGroupSessions(O, groupID, GroupNoticeTags, false, {}, {});
    });
}

// Replaces the whole set, so a member left null goes back to the built-in way. Calls already
// running keep the copy they took.
void SetTagItemHooks(const TTagItemHooks& NewHooks) {
    std::lock_guard<std::mutex> l(GHooksLock);
    GHooks = NewHooks;
}

TTagItemHooks GetTagItemHooks() { return Hooks(); }

// Until this has run, changes made by other sessions do not reach ForgetTags, and cached groups
// would keep their old tags.
void InitGWTagsUnit() { SetForgetTagsHook(ForgetTags); }
void FiniGWTagsUnit() { SetForgetTagsHook(nullptr); }

} // namespace corvane
