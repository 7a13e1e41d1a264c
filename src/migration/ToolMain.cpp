/*
 * Drives an address book migration from the command line to single accounts. RunTool checks the
 * arguments, detects the server API, reads the book root from durav.conf and then takes one of
 * three paths: all domains, one domain or one account. The wider walks call the narrower ones and
 * pass failure up as false, which RunTool turns into the error exit. DetectServerApi must succeed
 * before either walk, since both talk to the objects held by ServerApi().
 */
#include "migration/ToolMain.h"

#include <cstdio>
#include <cstdlib>

#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "lib/StringUnit.h"
#include "migration/AddressBook.h"
#include "migration/ApiBridge.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"

namespace corvane {

bool IsTrueText(const std::string& Text) { return Text == "1" || LowerCase(Text) == "true"; }

void ExitWithError() {
    Sleep(200);
    std::fflush(stdout);
    std::ferror(stdout);
    std::_Exit(2);
}

bool MigrateAllDomains(const std::string& Root, bool Dry) {
    WriteLine("Migrating All Users");
    std::string list;
    try {
        list = CallServerApi(ServerApi().ApiObject, "GetDomainList", "");
    } catch (...) {
        return false;
    }
    // An empty domain list counts as a failure, not as a run with nothing to do.
    if (list.empty()) return false;
    std::vector<std::string> domains;
    SplitToArray(list, ';', domains, false);
    bool result = true;
    // The call stands left of && so that it still runs after an earlier failure; one bad domain
    // does not stop the rest.
    for (const auto& d : domains) result = MigrateDomain(Root, d, Dry) && result;
    WriteLine(result ? "Migrating All Users Success" : "Migrating All Users Errors");
    return result;
}

bool MigrateDomain(const std::string& Root, const std::string& Domain, bool Dry) {
    if (Domain.empty()) return true;
    WriteLine("Migrating domain " + Domain + ":");
    const auto& acc = ServerApi().AccountObject;
    try {
        if (!IsTrueText(CallServerApi(acc, "FindInit", Domain))) return false;
    } catch (...) {
        return false;
    }
    std::vector<std::string> addresses;
    // Addresses are gathered first and the search closed with FindDone, so no account is migrated
    // while the enumeration is still open.
    while (IsTrueText(CallServerApi(acc, "FindNext", ""))) {
        if (CallServerApi(acc, "GetProperty", "U_Type") != "0") continue;
        addresses.push_back(GetToken(CallServerApi(acc, "GetProperty", "U_EmailAlias"), 0, ';') + "@" + Domain);
    }
    CallServerApi(acc, "FindDone", "");
    bool result = true;
    for (const auto& a : addresses) result = MigrateAccount(Root, a, Dry) && result;
    WriteLine(std::string("   Migrating Domain ") + Domain + (result ? " Success" : " Errors"));
    return result;
}

bool ArgumentToAnsi(const std::string& Arg, std::string& Ansi) {
    if (!IsValidUtf8(Arg)) {
        Ansi = Arg;
        return true;
    }
    Ansi = Utf8ToAnsi(Arg);
    // Converting back exposes a lossy conversion: a character the code page lacks does not return
    // as itself, so the texts differ.
    return AnsiToUtf8(Ansi) == Arg;
}

int RunTool(const std::vector<std::string>& Args) {
    std::string account;
    if ((Args.size() != 1 && Args.size() != 2) || !ArgumentToAnsi(Args[0], account)) {
        WriteLine("Usage: quillbeck.exe <user_email> (dry)");
        ExitWithError();
    }
    if (!DetectServerApi()) {
        WriteLine("Corvane API not detected");
        ExitWithError();
    }
    std::string exe = ExecutablePath();
    // Cuts after the last backslash or colon: C:\tools\quillbeck.exe gives C:\tools\durav.conf.
    // With neither present the bare file name is used.
    auto cut = exe.find_last_of("\\:");
    std::string config = (cut == std::string::npos ? std::string() : exe.substr(0, cut + 1)) + "durav.conf";
    if (!FileExistsByName(config, true)) {
        WriteLine("Cannot find durav.conf");
        ReleaseServerApi();
        ExitWithError();
    }
    std::string content, root;
    // A byte-order mark before the folder, or a line end after it (as editors
    // save them), is no part of the path: kept, either would make every book
    // "missing" and the run a success.
    LoadFileToString(config, false, true, true, nullptr, content);
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    // Names on disk are UTF-8; a folder written in the ANSI code page (not
    // UTF-8) still names the same folder.
    if (!IsValidUtf8(content)) content = AnsiToUtf8(content);
    FormatDirectory(content, true, false, false, true, root);
    const bool dry = Args.size() == 2 && Args[1] == "dry";
    const std::string local = GetToken(account, 0, '@');
    const std::string domain = GetToken(account, 1, '@');
    bool result;
    // "*" selects all domains, "*@example.com" one domain, and other text is taken as a single
    // account.
    if (account == "*")
        result = MigrateAllDomains(root, dry);
    else if (local == "*")
        result = MigrateDomain(root, domain, dry);
    else
        result = MigrateAccount(root, account, dry);
    if (!result) {
        WriteLine("Migration Error");
        // Released by hand because ExitWithError ends the process without running destructors.
        ReleaseServerApi();
        ExitWithError();
    }
    ReleaseServerApi();
    return 0;
}

} // namespace corvane
