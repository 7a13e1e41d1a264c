#pragma once
// What the groupware asks of the mail code above it: the trace block
// ("Received:") that a message made from a feed item starts with, the
// archive copy of such a message, the parts of a MIME message file that an
// imported calendar or card names by "cid:", and the member lists of a
// group's members that live on other servers of a distributed domain. The
// mail units install the hooks at start-up and remove them at shut-down;
// without them the block is empty, nothing is archived, no message is read
// and no remote list is fetched.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The trace block of a message the server makes itself, for Recipient
// (empty or a ";" list: no "for" clause), each line ended by CR LF.
using TReceivedHeaderHook = void (*)(std::string_view Recipient, std::string& Header);
void SetReceivedHeaderHook(TReceivedHeaderHook Hook);

// The hook's block; empty when none is installed.
void BuildFeedReceivedHeader(std::string_view Recipient, std::string& Header);

// Archives MessageFile, a feed item's message put into the folder of the
// subscriber Address, as mail Address received, when the archive settings
// archive received mail. True when a copy was written.
using TArchiveMessageHook = bool (*)(std::string_view MessageFile, std::string_view Address);
void SetArchiveMessageHook(TArchiveMessageHook Hook);

// The hook's answer; false when none is installed.
bool ArchiveFeedMessage(std::string_view MessageFile, std::string_view Address);

// One part of a message file as the mail code extracts it.
struct TMessagePart {
    std::string Name;         // decoded file name, cleaned of path characters
    std::string File;         // the extracted file (absolute inside path)
    std::string ContentType;  // media type, without parameters
    std::string ContentID;    // the Content-ID value as the part gives it
};

// Extracts the parts of MessageFile (an inside path) into Folder (an
// existing, empty inside folder ending in "\"), file names in UTF-8; Parts
// receives one entry per extracted part. The mail code's message parser.
using TMessagePartsHook = void (*)(const std::string& MessageFile, const std::string& Folder,
                                   std::vector<TMessagePart>& Parts);
void SetMessagePartsHook(TMessagePartsHook Hook);

// Runs the installed reader; false, Parts empty, when none is installed.
bool ExtractMessageParts(const std::string& MessageFile, const std::string& Folder,
                         std::vector<TMessagePart>& Parts);

// Appends to Members the member lists (as the other servers send them) of
// the members of Group that live on other servers of its domain; false when
// one of them cannot be fetched.
using TRemoteGroupMembersHook = bool (*)(std::string_view Group, std::string& Members);
void SetRemoteGroupMembersHook(TRemoteGroupMembersHook Hook);

// Runs the installed expansion; false, Members unchanged, without one.
bool FetchRemoteGroupMembers(std::string_view Group, std::string& Members);

}  // namespace corvane
