/*
 * Holds four process-wide function pointers that setters swap atomically and callers load on each
 * call, so installing or removing a hook needs no lock.
 */
#include "groupware/GWMailHooks.h"

#include <atomic>

namespace corvane {

namespace {
std::atomic<TReceivedHeaderHook> ReceivedHeaderHook{nullptr};
std::atomic<TMessagePartsHook> MessagePartsHook{nullptr};
std::atomic<TArchiveMessageHook> ArchiveMessageHook{nullptr};
std::atomic<TRemoteGroupMembersHook> RemoteGroupMembersHook{nullptr};
}  // namespace

// Does not wait for calls in progress: one that has already loaded the old pointer still runs it.
void SetReceivedHeaderHook(TReceivedHeaderHook Hook) { ReceivedHeaderHook.store(Hook); }

void BuildFeedReceivedHeader(std::string_view Recipient, std::string& Header) {
    Header.clear();
    // Loaded once into a local, since a second load could yield null after the test.
    if (const TReceivedHeaderHook hook = ReceivedHeaderHook.load()) hook(Recipient, Header);
}

void SetArchiveMessageHook(TArchiveMessageHook Hook) { ArchiveMessageHook.store(Hook); }

bool ArchiveFeedMessage(std::string_view MessageFile, std::string_view Address) {
    const TArchiveMessageHook hook = ArchiveMessageHook.load();
    return hook && hook(MessageFile, Address);
}

void SetMessagePartsHook(TMessagePartsHook Hook) { MessagePartsHook.store(Hook); }

bool ExtractMessageParts(const std::string& MessageFile, const std::string& Folder,
                         std::vector<TMessagePart>& Parts) {
    Parts.clear();
    const TMessagePartsHook hook = MessagePartsHook.load();
    if (!hook) return false;
    hook(MessageFile, Folder, Parts);
    // Means only that a reader ran; Parts may still be empty.
    return true;
}

void SetRemoteGroupMembersHook(TRemoteGroupMembersHook Hook) { RemoteGroupMembersHook.store(Hook); }

bool FetchRemoteGroupMembers(std::string_view Group, std::string& Members) {
    const TRemoteGroupMembersHook hook = RemoteGroupMembersHook.load();
    // Members is not cleared first, because the hook appends to what the caller already holds.
    return hook && hook(Group, Members);
}

}  // namespace corvane
