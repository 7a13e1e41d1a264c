#pragma once
// Tags (categories) of events and contacts: the Tags rows of a group
// (TAG_ID, TagName, TAGGRP_ID), the TagLinks rows of an item (TGL_ID,
// TGLITM_ID, TGLTAG_ID), and the tag names each item keeps as text (events
// in EvnType, contacts in ItmCategory, names joined by ", "). Renaming or
// deleting a tag rewrites that text in every item of the group that
// carries it, so the text and the links stay in step.
//
// Each session caches the tags of the groups it uses (TGWSessionObject::
// Tags, made by TTags::Init); the cache is used only by the thread serving
// the session, and is dropped per group by the session's tags hook
// (installed by InitGWTagsUnit) when another session changes that group's
// tags or a transaction is rolled back; a tag row this session queued and
// then took back leaves it by name (TakeBackSave), and a tag it dropped in
// a part it took back comes back (TakeBackDelete). Tag names are compared
// without regard to ASCII case, in the cache and in name lists alike.
//
// Writes go through the session's transaction (GWTransactions.h).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/AnsiStrings.h"

namespace corvane {

class TGWSessionObject;

// Orders names without regard to ASCII case.
struct TTagNameLess {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const;
};

class TTag {
public:
    TTag() = default;
    TTag(std::string_view TagID, std::string_view TagName) : TagID(TagID), TagName(TagName) {}

    // Writes the tag row NewName (with the caller's row text Parameters) in
    // the group of the group session at GroupIndex: an update of TagObj when
    // given (and, when its name differs, the old name renamed in the tag
    // text of every event and contact of the group), else a new row. The
    // tag id once the statement ran or was queued; empty on failure. A row
    // queued in a session transaction that is then taken back or rolled
    // back is taken out of O's cached tags again (TakeBackSave).
    static std::string Save(TGWSessionObject& O, int32_t GroupIndex, const TTag* TagObj, std::string_view NewName,
                            std::string_view Parameters);
    // Stamps every event and contact linked to the tag as modified now, so
    // synchronising clients fetch them again. True when both statements ran
    // or were queued.
    bool TouchItems(TGWSessionObject& O) const;
    // Removes the tag's name from the tag text of every item of the group,
    // then the tag's links; true when the links statement ran or was queued.
    bool DeleteTagLinks(TGWSessionObject& O, int32_t GroupIndex) const;
    // DeleteTagLinks, then (when that succeeded) the tag row.
    bool DeleteTag(TGWSessionObject& O, int32_t GroupIndex) const;

    std::string TagID;
    std::string TagName;
};

// The cached tags of one group, by name; owns its tags (their addresses stay
// valid until the tag is dropped or the group reloaded).
class TTagGroup {
public:
    std::map<std::string, std::unique_ptr<TTag>, TTagNameLess> List;
};

// A session's tag cache, by group id; owns its groups.
class TTags {
public:
    // Makes O.Tags when missing.
    static void Init(TGWSessionObject& O);
    // The cached tags of the group of the group session at GroupIndex,
    // loaded on first use; nullptr when GroupIndex is no group session of O
    // or the load failed (nothing is cached then, so the next call tries
    // again rather than taking the group for one without tags).
    TTagGroup* GetGroup(TGWSessionObject& O, int32_t GroupIndex);
    // The cached tag of that name in the group of the group session at
    // GroupIndex, loading the group's tags on first use; nullptr when the
    // group has no such tag or GroupIndex is no group session of O.
    TTag* GetTag(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag);
    // Its id; empty when none.
    std::string GetTagID(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag);
    // Refills Grp with the group's tags from the database; false without
    // group sessions or when the query failed (Grp is then empty).
    bool ReloadTags(TGWSessionObject& O, int32_t GroupIndex, TTagGroup& Grp);
    // For a cached group only: drops OldTag (when given) and enters
    // TTag(TagID, Tag) (when Tag is given), which it answers; else nullptr.
    TTag* UpdateTag(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag, std::string_view TagID,
                    std::string_view OldTag);
    // True when the name was cached and is now dropped. Dropped inside a
    // session transaction, it comes back when the transaction is rolled
    // back or this part taken back (TakeBackDelete).
    bool DeleteTag(TGWSessionObject& O, int32_t GroupIndex, std::string_view Tag);
    // A tag row write that did not stand (taken back or rolled back), in
    // the cached group GroupID only: NewName goes when it is cached under
    // TagID, and OldName (the name a rename replaced, when given) comes
    // back under TagID.
    void TakeBackSave(std::string_view GroupID, std::string_view TagID, std::string_view NewName,
                      std::string_view OldName);
    // A cached tag's drop (DeleteTag) that did not stand, in the cached
    // group GroupID only: the tag comes back under its name.
    void TakeBackDelete(std::string_view GroupID, std::string_view TagID, std::string_view Name);
    // Drops the group's cached tags (empty GroupID: every group's).
    void ReleaseTags(TGWSessionObject& O, std::string_view GroupID);

    std::map<std::string, std::unique_ptr<TTagGroup>, TTagNameLess> Groups;
};

// A list of tag names; its text form is the names joined by ", ".
class TTagNameList {
public:
    TTagNameList() = default;
    explicit TTagNameList(std::string_view Tags) { SetText(Tags); }
    std::string GetText() const;
    // Splits at ","; names trimmed, empty names dropped (duplicates too).
    void SetText(std::string_view Tags);
    // Appends Tag unless the list holds it already.
    void Add(std::string_view Tag);
    void Delete(std::string_view Tag);
    // Replaces OldTag by NewTag where it stands; when NewTag is in the list
    // already, OldTag is just dropped.
    void Rename(std::string_view OldTag, std::string_view NewTag);

    TAnsiStringList List;
};

// Links the item to the tags named in Tags (names separated by ",", trimmed,
// empty ones dropped; a name the group lacks becomes a new tag), after
// removing its old links, and writes the names as the item's tag text with
// the caller's Options. True when the old links were removed or a new link
// written. The session's LastError is 6 when the group session is not
// open, else 4.
// The rights are Modify or ownership of the item (LastError 3 before
// anything changes); the links reach only an item of the entry's group and
// folder (WriteItemTagLinks).
bool SetItemTags(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Tags,
                 std::string_view Options);
// The link part of SetItemTags for a caller that checked its rights and
// writes the tag text itself (the import, whose row carries it). The
// statements reach ItemID only while it is an item of the entry's group
// and folder, tested when they run, so an item queued earlier in the same
// session transaction is reached. Complete: the old links' removal and
// every name's link were run or queued. Answers as SetItemTags.
bool WriteItemTagLinks(TGWSessionObject& O, int32_t GroupIndex, bool IsEvent, std::string_view ItemID,
                       std::string_view Tags, bool& Complete);

// Tells the other sessions that cached the tags of GroupID to reload them:
// once the open session transaction of O has committed (dropped with it when
// it is rolled back), at once outside one.
void NotifyTagsChanged(TGWSessionObject& O, std::string_view GroupID);

// ---- What the tags need of the item units ----------------------------------------------
// Installed by the units that own the item writes. Until then: the tag text
// is written straight into the item row (no record stamps, notices or
// publishing); a missing tag is saved as a new tag row through TTag::Save;
// an item is an event as the folders unit's IsEventItem tells.
struct TTagItemHooks {
    // Writes RowText onto item ItemID of the group session (AddEventInfo,
    // AddContactInfo); the item id, empty on failure.
    std::string (*AddEventInfo)(std::string_view GroupSessionID, std::string_view RowText, std::string_view ItemID,
                                std::string_view Options) = nullptr;
    std::string (*AddContactInfo)(std::string_view GroupSessionID, std::string_view RowText,
                                  std::string_view ItemID, std::string_view Options) = nullptr;
    // Creates the tag Name in the group session's group (the API's tag
    // save); its id, empty on failure.
    std::string (*SaveTag)(std::string_view GroupSessionID, std::string_view Name) = nullptr;
    // Whether ItemID of a folder of FolderType in GroupID is an event.
    bool (*IsEventItem)(std::string_view FolderType, std::string_view GroupID, std::string_view ItemID) = nullptr;
};
void SetTagItemHooks(const TTagItemHooks& Hooks);
TTagItemHooks GetTagItemHooks();

// Start-up and shut-down: the session tags hook.
void InitGWTagsUnit();
void FiniGWTagsUnit();

} // namespace corvane
