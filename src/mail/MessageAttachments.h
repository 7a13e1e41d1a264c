#pragma once
// Attachments of a message file marked for removal by the content filters.
//
// A stand-in: until it is built removing attachments fails and the message
// files stay as they are.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum TAttachmentActionType : uint8_t { vtNone, vtReject, vtRemove, vtDelete };

struct TAttachmentObject {
    std::string AttachmentName;
    std::string AttachmentFile;
    std::string MailFile;
    TAttachmentActionType ActionType = vtNone;
    std::string Data;
    int64_t Size = 0;
};
using TAttachmentObjects = std::vector<TAttachmentObject>;

// Rewrites the message files of Attachments without the attachments marked
// for removal; true when it did.
bool RemoveMarkedAttachments(TAttachmentObjects& Attachments, bool Rewrite, bool RemoveAll, std::string_view Extra,
                             std::string& Out, bool Flag);

struct TSMTPConnection;

// The attachment names of the connection's message file joined by ", ".
std::string GetAttachmentNames(const TSMTPConnection& Conn);

} // namespace corvane
