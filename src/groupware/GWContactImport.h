#pragma once
// Contact import: contact data (vCard text, ActiveSync or SIF contact XML,
// LDIF) stored as ContactItem rows with their ContactLocation rows, item
// attributes and tags, all of one call inside one session transaction.
//
// The conversion core (BuildContact*) is pure: it turns one TvCard into the
// columns (or row texts) the import writes, so the duplicate test can
// compare a stored contact with exactly what the card would write. The
// inserts take those columns as they are. ImportVCardData is the database
// side.
//
// Duplicate test (";VERIFY"): a stored contact of the folder is a duplicate
// only when its item columns, its locations and its attributes equal those
// the card would write (a card repeated within one call counts too); a card
// without any name never matches. A duplicate query that cannot run fails
// the card rather than counting as "no duplicate". The test and the commit
// of the call are serialised per folder across processes by a named system
// mutex, so two imports of one card at once store it once. When the caller
// already holds a session transaction open, the commit happens at the
// caller's close, outside that mutex.
//
// Cards are split at "BEGIN:VCARD" and "END:VCARD" lines only, in any case,
// so a card pasted into a value stays in that value. A card that fails takes
// back what it queued, so no contact is committed without its locations or
// attributes; the cards before it stay queued and the call answers empty.
// An exception takes back everything the call queued (LastError 4).
// Pictures and attachments are stored at once with their card
// (GWVersitAttachments.h); a card whose attachments cannot be stored fails
// (LastError 4 or 5) rather than being kept without them, and a quota
// refusal ends the call with LastError 8, the card stored without that
// attachment. LDIF data becomes one card per entry.
//
// Thread-safety: the core is pure; ImportVCardData belongs to the thread
// serving the session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DBTypes.h"

namespace corvane {

class TvCard;

// One attribute row the import writes: the parameter text as SetItemAttribute
// reads it ("AtrType=x&AtrParam=<encoded name>") and the value.
struct TContactAttributeRow {
    std::string Type;
    std::string Param;  // plain (decoded)
    std::string Value;

    std::string ParamText() const;
    bool operator==(const TContactAttributeRow&) const = default;
};

// The names of a card as the import stores them: an empty FN becomes
// "FamilyName GivenName" trimmed; an FN without family and given name is
// split into given name, title, middle and family name.
void NormalizeContactNames(TvCard& Card);
// ItmClass: "L" for a distribution list, else "C".
std::string ContactItemClass(const TvCard& Card);
// The ContactItem columns of a card (after NormalizeContactNames), from
// ItmClass to ItmDepartment: names and plain values, as AddDBParams takes
// them. The UID rules are the caller's.
TDBParamList BuildContactItemColumns(const TvCard& Card);
// Their row text, then Params (the raw ";PARAMS=" text) as it is.
std::string BuildContactItemRow(const TvCard& Card, std::string_view Params);
// The ContactLocation row texts of a card, in the order they are written.
// A distribution list gives one row per member ("O" for the first, "L" for
// the others). Any other card gives one row per address, with a home row
// always present that carries the e-mail and IM addresses and the phones.
// A phone without a number is skipped, so that a later number of its letter
// is kept. The columns of each row as BuildContactItemColumns gives them,
// or the row texts.
std::vector<TDBParamList> BuildContactLocationColumns(const TvCard& Card);
std::vector<std::string> BuildContactLocationRows(const TvCard& Card);
// The phone letter of a card phone's type flags (VersitPhoneTypes order).
char ContactPhoneLetter(const TvCard& Card, size_t PhoneIndex);
// The attribute rows of a card: its X properties the conversions do not map
// ("x"), its kept X parameters ("xattr") and its key ("cert").
std::vector<TContactAttributeRow> BuildContactAttributeRows(const TvCard& Card);

// The import of Text into the folder of GroupSessionID (see AddVCard):
// Result is the id of the last card stored or of the duplicate found, or
// with ";EXRESULT" the table "ITM_ID&ItemModified&"; empty on failure, with
// the reason in the session's LastError (6 not open, 4 failed, 10 the
// commit failed). ItemID names an existing contact to update.
void ImportVCardData(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Text,
                     std::string& Result, std::string_view Options);

// The name of the system mutex that serialises duplicate tests and commits of
// one folder.
std::string ContactImportMutexName(std::string_view GroupID, std::string_view Folder);

} // namespace corvane
