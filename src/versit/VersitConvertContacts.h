#pragma once
// Contacts between the vCard model and the contact XML of ActiveSync
// ("ApplicationData" with "Contacts:" elements) and SIF ("contact") clients,
// in both directions, with the option bits of VersitConvertUnit.
//
// Plain functions without state or locks; safe on any thread as long as a
// card passed in is not used elsewhere at the same time. A card passed to
// the reader stays the caller's and is changed in place.
#include <cstdint>
#include <string>
#include <string_view>

#include "versit/VersitCard.h"

namespace corvane {

// The vCard text of the contact XML (its first element), empty when the
// text holds no element. With a Card the XML is merged into it: fields are
// set from their elements, a phone element that is missing or empty keeps
// the card's phone, an address group replaces the card's address of that
// type whole, e-mails are replaced. Without a Card a new card of version
// 3.0 is made for the call. True when the XML was read whole: every element
// closed, nothing cut off (what was read is converted either way).
bool ContactsXMLToVCard(std::string_view XMLText, bool IsEAS, int32_t Options, std::string& Result,
                        TvCard* Card = nullptr);

// What ContactsXMLToVCard reads into Card, without writing the text: Found
// tells whether the XML held an element (a contact was read).
bool ReadContactsXML(std::string_view XMLText, bool IsEAS, int32_t Options, TvCard& Card, bool& Found);

// The contact XML of Card: a recipient entry (option 0x20), a global
// address-list entry (0x02), or the contact itself; indented, CR LF, no
// declaration. Empty for a group the chosen form cannot carry.
void VCardToContactsXML(TvCard& Card, bool IsEAS, int32_t Options, std::string& Result);

}  // namespace corvane
