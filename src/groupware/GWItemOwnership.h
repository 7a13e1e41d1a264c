#pragma once
// Whose an item is, as the rights and privacy rules of the item operations
// ask it, and the row hook that shows the folder of an item of another
// group as its display path in a listing.
//
// An item is the session's own when its owner column is the session's owner
// or its group column is the session's own group (the first group
// session). Nothing is ever the own item of an anonymous session.
//
// Event listings belong to the events unit: until it installs its query
// (SetOwnEventQuery), an event is never found, so event folders grant no
// owner's rights.
//
// Thread-safety: the thread serving the session, like the session itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ApiResultTable.h"

namespace corvane {

class TGWSessionObject;
class TDBQuery;
struct TResultRowContext;

// Whether Row (a result line read by Header) is the session's own: its
// "ITM" (contact folders, or a header with itmown_id for an entry without a
// folder type) or "EVN" OWN_ID column is the session's OwnerID, or its
// GRP_ID column is the GroupID of the session's first group session.
bool IsSessionOwnerItem(const TGWSessionObject& Session, int32_t Index, const std::string& Row,
                        const THeaderIndexList& Header);

// Whether ItemID is an item of the open folder at Index owned by the
// session's owner or held in the session's own group, decided by the
// folder's own listing. The group session caches the last id tested and its
// answer; an empty ItemID answers the cached answer. False for an anonymous
// session and when the listing cannot run.
bool IsOwnItem(TGWSessionObject& Session, int32_t Index, std::string_view ItemID);

// Row hook of QueryToResult (TResultRowContext::Callback): on the first row
// it finds the folder column ("evnfolder" or "itmfolder") and the group
// column ("evngrp_id" or "itmgrp_id"); without them or without a session it
// switches itself off. A row of another group open in the session gets the
// folder value replaced by that group's display path; rows of the own group
// and of groups not open stay as they are.
void RewriteFolderColumn(TResultRowContext& Context, TDBQuery& Query, std::string& Row);

// The events unit's listing of the folder at Index narrowed by Filter (the
// event listing with flag 1); true when it ran. Until installed, an event
// folder lists nothing.
using TOwnEventQuery = bool (*)(TGWSessionObject& Session, int32_t Index, std::string_view Filter,
                                std::string& Result);
void SetOwnEventQuery(TOwnEventQuery Query);

} // namespace corvane
