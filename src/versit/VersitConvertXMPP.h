#pragma once
// A vCard written as XMPP vcard-temp XML (XEP-0054), for instant-messaging
// clients that ask for a user's card. One direction only: there is no
// reader.
//
// A plain function without state; safe on any thread as long as the card
// is not changed at the same time.
#include <string>

#include "versit/VersitCard.h"

namespace corvane {

// The vcard-temp elements of Card, indented with CR LF and without a
// declaration; with Wrap inside one "vCard" element of the namespace
// "vcard-temp", otherwise as the bare list of elements. A key that is not
// text XML can carry (binary data) is written in Base64.
void VCardToXMPPVCard(const TvCard& Card, bool Wrap, std::string& Result);

}  // namespace corvane
