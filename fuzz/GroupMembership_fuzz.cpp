// Member files of any text: three groups (two lists and a resource) and the
// users of a second domain, with the input's NUL-separated sections as the
// groups' member files, so they nest, name each other, name domains and
// loop. Listing, searching (with and without the visited set, through the
// files or by name) and the settings' member-list matcher must end without a
// crash.
#include <cstddef>
#include <cstdint>

#include "FuzzAccountStore.h"
#include "accounts/AccountLookup.h"
#include "accounts/GroupMembership.h"
#include "lib/AnsiStrings.h"
#include "platform/Collation.h"

namespace {

using namespace corvane;

void SetupGroups() {
    static const bool done = [] {
        fuzzing::InstallFuzzDomains({"fuzz.example", "other.example"}, {});
        TUserSetting a = fuzzing::ZeroRecord(aaGroup, "a;alpha");
        a.MailingListFile = "fuzz.example\\a.txt";
        TUserSetting b = fuzzing::ZeroRecord(aaMailingList, "b");
        b.MailingListFile = "fuzz.example\\b.txt";
        TUserSetting c = fuzzing::ZeroRecord(aaResource, "c");
        c.ResourceOrganizersFile = "fuzz.example\\c.txt";
        fuzzing::PutRecords("fuzz.example", {a, b, c, fuzzing::ZeroRecord(aaUser, "john;jd")});
        TUserSetting olga = fuzzing::ZeroRecord(aaUser, "olga");
        olga.Name = "Olga O";
        fuzzing::PutRecords("other.example", {olga, fuzzing::ZeroRecord(aaGroup, "staff")});
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetupGroups();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> parts = fuzzing::SplitFields(bytes, '\0');
    const char* files[] = {"a.txt", "b.txt", "c.txt"};
    for (size_t i = 0; i < 3; ++i) fuzzing::PutFile(std::string("fuzz.example/") + files[i], i < parts.size() ? parts[i] : "");
    const std::string extra = parts.size() > 3 ? parts[3].substr(0, 300) : std::string("john@fuzz.example");

    for (const char* group : {"a@fuzz.example", "[b@fuzz.example]", "c@fuzz.example"}) {
        for (int32_t flags : {0, gmFollowFiles | gmBareAddress, gmGroupAccount | gmCutFields | gmLocalWithoutFile}) {
            TAnsiStringList list;
            ExpandGroupMembers(group, &list, "", false, true, nullptr, flags, "", false, nullptr, true, "", 0, false);
            for (int32_t i = 0; i < list.Count(); ++i) delete list.Objects(i);
            ExpandGroupMembers(group, nullptr, AnsiLowerCase(extra), false, false, nullptr, flags, "", false, nullptr,
                               false, "", 0, false);
        }
        std::string info;
        IsGroupMember(extra, group, true, &info);
        IsGroupMember(extra, group, false, &info);
    }
    TAnsiStringList matched;
    MatchMemberList(extra, &matched, "", true, 0, false, 0);
    MatchMemberList(extra, nullptr, "john@fuzz.example", false, gmNoBracketWords, false, 0);
    IsAddressInMemberList("olga@other.example", extra);
    return 0;
}
