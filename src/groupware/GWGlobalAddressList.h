#pragma once
// Global address lists: a group account (or mailing list) publishes its
// members as contacts of a folder of its own groupware, with a
// distribution-list entry for the group and each nested group; in
// hierarchical address book (HAB) mode the members go into sub-folders that
// follow the nesting of the groups. A resource publishes itself. Members on
// other servers come from the mail code's remote expansion, cached in
// "remote-gal.vcf" in the group's mailbox folder.
//
// The sync writes as the groupware super user through the groupware API,
// one session transaction per folder. Entries that did not change are left
// alone, and only entries the sync made are ever deleted: a person contact
// carrying "X-CORVANE-GAL-NAME", a group entry whose UID is a group address.
//
// Runs on the groupware queue thread (jobs 0 and 1), one account at a time;
// the free functions below keep no state between calls.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TvCard;

// The sync of the account Address into GALFolder (empty: looked up, or
// "Contacts" made for a group). False when the super user cannot log in or
// act for the account.
bool SyncGAL(std::string_view Address, std::string_view GALFolder);
// SyncGAL for every account of a folder group whose GroupwareFlags has bit
// 0x02; the result of the last one (false when none ran).
bool SyncAllGALs();

// The property that marks a person contact as made by the sync.
constexpr const char* GALNameProperty = "X-CORVANE-GAL-NAME";

// One card of a remote member list with the HAB path it came under.
struct TRemoteGALCard {
    std::string Path;
    std::string Text;
};
// The cards of a remote member list: pieces between
// "@@__VCARD_DELIM_HAB__@@", each a HAB path (kept only with HABMode, and
// cleaned by CleanHABPath) before its first "BEGIN:VCARD", the cards split
// after each "END:VCARD".
std::vector<TRemoteGALCard> SplitRemoteGAL(std::string_view Text, bool HABMode);
// A HAB path with empty, "." and ".." components dropped, and control
// bytes and "/" of the others turned into blanks, so that no path of a
// remote list names a folder outside the GAL folder.
std::string CleanHABPath(std::string_view Path);

// Puts Name on Card: false when nothing changed. A group card only answers
// whether its FN differs. A resource (ResourceType not empty) gets it as its
// categories; a card whose GALNameProperty equals Name is left alone.
bool ApplyGALName(TvCard& Card, std::string_view Name, std::string_view ResourceType);
// The person card the sync writes for a member without a card of its own.
std::string BuildGALPersonVCard(std::string_view Email, std::string_view Name, std::string_view LastName,
                                std::string_view FirstName, std::string_view ResourceType);
// The distribution-list card of a group; Members as (name, address).
std::string BuildGALGroupVCard(std::string_view Address, std::string_view Name,
                               const std::vector<std::pair<std::string, std::string>>& Members);

// Start-up and shut-down: the runners of queue jobs 0 and 1.
void InitGWGlobalAddressList();
void FiniGWGlobalAddressList();

} // namespace corvane
