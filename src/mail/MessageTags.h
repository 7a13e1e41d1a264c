#pragma once
// Message tags: the header and footer pairs of tags.dat that the delivery
// run adds to each recipient's copy, by the direction of the mail.
//
// A stand-in: until it is built no tag file is read, so no recipient gets
// tags.
#include <cstdint>
#include <string>

#include "lib/ShortString.h"

namespace corvane {

struct TSMTPConnection;

// The tag record of one message's sender domain.
struct TMessageTags {
    std::string HeaderText, HeaderHTML;
    std::string FooterText, FooterHTML;
    int32_t Flags = 0;  // direction bits
    bool SenderLocal = false;
};

// Clears Tags and reads the tag file of the sender's domain.
void LoadMessageTags(const TSMTPConnection& Conn, TMessageTags& Tags);
// Whether recipient RecipientIndex gets the tags.
bool MessageTagApplies(TSMTPConnection& Conn, int32_t RecipientIndex, const TMessageTags& Tags);
// Writes the tagged copy of MessageFile; NewFile gets its name, or stays
// empty when none was written.
void ApplyMessageTags(TSMTPConnection& Conn, const TMessageTags& Tags, std::string_view MessageFile,
                      TShortString<255>& NewFile);

} // namespace corvane
