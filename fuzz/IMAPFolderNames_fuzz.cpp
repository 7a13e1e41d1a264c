// Any folder name, asked for by a user, through GetIMAPFolderInfo and
// ResolveSharedIMAPFolder over a small mail root with another account, a
// group and shared mailboxes: a resolved folder always lies inside its
// mailbox, and rights are answered for it without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzAccountStore.h"
#include "FuzzConfigFolder.h"
#include "accounts/IMAPShared.h"
#include "runtime/AccountHooks.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

// Builds the world that the inputs share: account records, real folders on disk, an access file
// and two shared mailboxes. The folder paths under mail must match the MailBoxPath values, with
// backslashes there and slashes here.
void Prepare() {
    const std::string& folder = fuzzing::ConfigFolder();
    fuzzing::InstallFuzzDomains({"example.com"}, {});
    TUserSetting john = fuzzing::ZeroRecord(aaUser, "john");
    john.MailBoxPath = "example.com\\john\\";
    TUserSetting mary = fuzzing::ZeroRecord(aaUser, "mary");
    mary.MailBoxPath = "example.com\\mary\\";
    TUserSetting team = fuzzing::ZeroRecord(aaGroup, "team");
    team.MailingListFile = "example.com\\team.txt";
    fuzzing::PutRecords("example.com", {john, mary, team});
    fuzzing::PutFile("example.com/team.txt", "john@example.com\n");
    // "outside" sits beside the mailboxes, so a name that climbs out of john's folder has a real
    // target to hit.
    for (const char* f : {"john/inbox/Sub", "john/~spam", "mary/inbox", "mary/Shared/Deep", "team/Docs", "outside"})
        std::filesystem::create_directories(folder + "/mail/example.com/" + f);
    fuzzing::PutFile("mail/example.com/mary/acl.dat", "anyone,*=lrswi\r\n");
    TGeneralMailboxInfo board;
    board.OwnerEmail = "mary@example.com";
    board.FImaginaryMailbox = "Board";
    board.FFolder = "Shared";
    board.SharingType = PublicSharing;
    // Copied from board, so this entry stays PublicSharing while its name, owner and folder are
    // replaced.
    TGeneralMailboxInfo all = board;
    all.FImaginaryMailbox = "";
    all.OwnerEmail = "team@example.com";
    all.FFolder = ".";
    SetSharedMailboxes({board, all});
    MailSettings().GroupwareMode = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression runs Prepare on the first input only; later inputs reuse its tree and
    // settings.
    static const bool prepared = (Prepare(), true);
    (void)prepared;
    const std::string name(reinterpret_cast<const char*>(data), size);
    // Made anew for each input, so nothing a call changes in the record reaches the next one.
    TUserSetting john = fuzzing::ZeroRecord(aaUser, "john");
    john.MailBoxPath = "example.com\\john\\";
    john.TrueDomainIndex = 1;
    TIMAPFolderRecord rec;
    // Refusing a name is a valid result. The Info filled here is what the next call resolves into
    // Access.
    if (!GetIMAPFolderInfo(john, "john@example.com", name, rec.Info, false)) return 0;
    if (!ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, true, nullptr)) return 0;
    const std::string& mailbox = rec.Access.MailboxPath;
    if (mailbox.empty() || !PathStartsWith(mailbox, rec.Access.FolderPath, false, false)) std::abort();
    // A path can begin with its mailbox and still leave it: example.com\john\..\outside starts
    // with example.com\john\.
    if (rec.Access.FolderPath.find("\\..\\") != std::string::npos) std::abort();
    std::string rights;
    // The rights text is not checked; the call only has to return.
    ProcessIMAPFolderRecord(rec, rights, "john@example.com", "example.com", true);
    return 0;
}
