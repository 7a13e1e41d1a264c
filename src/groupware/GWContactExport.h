#pragma once
// Contact export: a stored contact (its ContactItem row, ContactLocation
// rows and item attributes) as a TvCard, written as vCard text, ActiveSync
// or SIF XML, LDIF or plain XML.
//
// The conversion core (ContactRowToVCard and the two Add... routines) is
// pure: it fills a card from rows read as result text, so that the mapping
// can be checked without a database. ContactToVCard reads the rows.
//
// Thread-safety: the core is pure; ContactToVCard and SameContactEmails
// belong to the thread serving the session.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TvCard;

// One row of a result table: column names lower-cased to decoded values.
using TContactColumns = std::map<std::string, std::string>;
// The record lines of a result text (header line first).
std::vector<TContactColumns> ReadContactRows(std::string_view ResultText);

// The card fields of a ContactItem row (values by column name, any case);
// Filter is the ";FILTER=" value for the card's writer.
void ContactRowToVCard(const TContactColumns& Item, std::string_view Filter, TvCard& Card);
// Phones, e-mail and IM addresses, addresses and web pages of the
// ContactLocation rows, in row order. A phone whose number (lower case,
// without blanks) and types repeat an earlier phone is dropped.
void AddContactLocationsToVCard(const std::vector<TContactColumns>& Locations, TvCard& Card);
// The item attributes (AtrType, AtrParam, DataValue): "x" properties,
// "xattr" kept parameters and the "cert" key; other types are ignored.
void AddContactAttributesToVCard(const std::vector<TContactColumns>& Attributes, TvCard& Card);
// For a card of a local user: an empty FBURL becomes the free/busy URL of
// the first e-mail address, and a card without IM addresses gets
// "xmpp:" + that address. Nothing for a distribution list, a card without
// e-mail addresses or an address of another domain.
void AddLocalUserDefaults(TvCard& Card);

// The contact ItemID of the folder of GroupSessionID written in the format
// of Options (";MATCHUID" reads ItemID as a UID). Text is empty when the
// session, the folder or the contact is not found or hidden from the
// caller. The item's attachments come along (GWVersitAttachments.h): a
// picture attachment as the photo, files as server links, or as data with
// ";EMBEDATT". With CardOut, the filled card is handed over (nullptr when
// nothing was found).
void ContactToVCard(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options,
                    std::string& Text, std::unique_ptr<TvCard>* CardOut = nullptr);

// The stored contact as a card for merging new data into it: as the export
// reads it, but without the free/busy URL and IM address an export adds for
// a local user, which would otherwise be stored with the merged data.
// nullptr when not found or hidden.
std::unique_ptr<TvCard> ReadStoredContact(std::string_view GroupSessionID, std::string_view ItemID);

// True when the sorted bare e-mail addresses of the contact equal the sorted
// Addresses (sorted in place). With CardOut, the card parsed from the export
// is handed over. A contact that cannot be exported gives false.
bool SameContactEmails(std::vector<std::string>& Addresses, std::string_view GroupSessionID,
                       std::unique_ptr<TvCard>* CardOut, std::string_view ItemID);

} // namespace corvane
