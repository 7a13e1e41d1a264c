#pragma once
// Custom attributes of events and contacts, and the clean-up of the rows
// that hang off items (attributes and tag links) when items go.
//
// An attribute is one ItemAttribute row (ATR_ID, ATRITM_ID, AtrType,
// AtrParam) and its value, stored URL-encoded and cut into chunks of at most
// 255 characters, one ItemAttributeValue row (ATR_ID, AtvChunk 1, 2, ...,
// DataValue) per chunk; an empty value is one empty chunk. Since a chunk may
// end inside a "%XX" escape, only the joined value is ever decoded.
//
// Writes go through the session's transaction (GWTransactions.h): the rows of
// one attribute are queued and committed together at the outermost close.
// Reads run on a pooled query of their own and see only committed rows.
//
// Thread-safety: the routines taking a session belong to the thread serving
// that session; the others may run on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TGWSessionObject;

// Longest chunk of an encoded value.
constexpr size_t AttributeChunkSize = 255;

// The value URL-encoded and cut into chunks of AttributeChunkSize; one empty
// chunk for an empty value.
std::vector<std::string> SplitAttributeValue(std::string_view Value);
// The chunks joined (each trimmed of bytes of 32 or less, as read back from
// the database) and URL-decoded.
std::string JoinAttributeValue(const std::vector<std::string>& Chunks);

// Writes an attribute of ItemID, replacing attribute AttributeID (all its
// rows, deleted first) when that is given, else under a new id.
// AttributeIDOut is cleared first and gets the id once every statement ran
// or was queued; it stays empty when one failed, or when this call closed
// the outermost transaction and its run failed.
void WriteItemAttribute(TGWSessionObject& Session, std::string_view ItemID, std::string_view Type,
                        std::string& AttributeIDOut, std::string_view AttributeID, std::string_view Parameter,
                        std::string_view Value);

// The attributes of ItemID that match Condition (an SQL condition on the
// columns ATR_ID, AtrType and AtrParam; empty: all), ordered by ATR_ID:
// - without values: the result text of "ATR_ID, AtrType, AtrParam";
// - with values: the result text of "ATR_ID, AtrType, AtrParam, DataValue",
//   one line per attribute with its whole value (URL-encoded, as every
//   result field);
// - with values and Decoded: the plain value of the last attribute listed
//   (the way to read one attribute's value); empty without one.
// False when the query could not run (Result then holds nothing useful), so
// a caller can tell "no attribute" from "not read".
bool ReadItemAttributes(std::string_view ItemID, std::string_view Condition, bool WithValues, std::string& Result,
                        bool Decoded);

// Deletes the attributes of ItemID, only attribute AttributeID when given,
// only those of Type when given (both may be given; neither: all of the
// item's). Value rows go first, then attribute rows, in one session
// transaction; the answer is the second statement's (ran or was queued).
bool DeleteItemAttributes(TGWSessionObject& Session, std::string_view ItemID, std::string_view AttributeID,
                          std::string_view Type);

// The attributes (value rows, then attribute rows, in one session
// transaction) of the items of GroupID whose folder is Selection, among
// events (IsEvent) or contacts, narrowed by Extra (an SQL condition on the
// item table's columns; empty: none). True when both statements ran or were
// queued.
bool RemoveAttributesOfItems(TGWSessionObject& Session, std::string_view GroupID, std::string_view Selection,
                             bool IsEvent, std::string_view Extra);
// The tag links of the same items; true when the statement ran or was
// queued.
bool RemoveTagLinksOfItems(TGWSessionObject& Session, std::string_view GroupID, std::string_view Selection,
                           bool IsEvent, std::string_view Extra);
// The tag links of one item (what SetItemTags runs before it writes the new
// ones); with ItemSelect (a SELECT of item ids) only while the item is among
// them when the statement runs. True when the statement ran or was queued.
bool RemoveItemTagLinks(TGWSessionObject& Session, std::string_view ItemID, std::string_view ItemSelect = {});

} // namespace corvane
