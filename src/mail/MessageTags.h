#pragma once
// Message tags: the header and footer texts of tags.dat that the delivery
// run adds to the copies of a message by the direction of the mail (from a
// local or a remote sender to a local or a remote recipient).
//
// tags.dat: text lines separated by line feeds, each cut to 255 characters
// and cleaned of comments. Line 1 is the header pair and line 2 the footer
// pair ("text;html", as AddHeaderFooter takes them), lines 3 and 4 are not
// read, line 5 holds the direction flags in decimal (anything else reads
// as 0). The sender domain's own file (configuration folder + domain +
// "\tags.dat") comes before the global one (configuration folder +
// "tags.dat"). Any thread; nothing is kept between calls.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ShortString.h"

namespace corvane {

struct TSMTPConnection;

// Direction flags of tags.dat.
constexpr int32_t mtLocalToLocal = 1;
constexpr int32_t mtLocalToRemote = 2;
constexpr int32_t mtRemoteToLocal = 4;
constexpr int32_t mtRemoteToRemote = 8;

// The tag record of one message's sender domain.
struct TMessageTags {
    std::string Header;  // template pair, at most 255 characters
    std::string Footer;
    int32_t Flags = 0;  // direction bits
    bool SenderLocal = false;
};

// Clears Tags and reads the tag file of the sender's domain: the domain of
// LocalUserEmail when the sender counts as local, else of the envelope
// sender, else the primary domain. SenderLocal tells whether that domain is
// served here. A missing file leaves empty pairs and flags 0; a domain that
// cannot name a folder of its own (it holds "\", "/", ":" or "..") reads
// the global file only.
void LoadMessageTags(const TSMTPConnection& Conn, TMessageTags& Tags);
// Whether recipient RecipientIndex gets the tags: false when both pairs are
// empty or the flags are 0, else whether the bit of the sender's and the
// recipient's locality is set.
bool MessageTagApplies(TSMTPConnection& Conn, int32_t RecipientIndex, const TMessageTags& Tags);
// Writes the tagged copy of MessageFile (a new ".tmp" file of the temporary
// folder); NewFile gets its name, or stays empty when none was written (the
// message is then delivered untagged from MessageFile, which is kept).
void ApplyMessageTags(TSMTPConnection& Conn, const TMessageTags& Tags, std::string_view MessageFile,
                      TShortString<255>& NewFile);

} // namespace corvane
