#pragma once
// The tool's bridge to the server's API library: loads "api.dll" (found as
// "api.so" here), binds corvane_apiobjectcall and corvane_freeresult, creates
// the three API objects and reads the groupware super user's credentials,
// and offers the calls and groupware sequences the tool makes.
//
// Process-wide state, single-threaded: every routine runs on the main thread.
// The library is never unloaded.
#include <string>

namespace corvane {

// Folder-type letters of the groupware.
inline constexpr const char* FolderTypeContacts = "C";
inline constexpr const char* FolderTypeMail = "M";

struct TServerApi {
    std::string ApiObject;      // "CorvaneServer.APIObject"
    std::string Groupware;      // "CorvaneServer.Groupware"
    std::string AccountObject;  // "CorvaneServer.AccountObject"
    std::string SuperUser;      // "C_GW_SuperUser"
    std::string SuperPass;      // "C_GW_SuperPass"
};
// The handles and credentials; empty until DetectServerApi fills them.
TServerApi& ServerApi();

// Calls the library's object-call entry. Empty unless both entries are
// bound; a null answer is empty; an answer is copied, then freed at once.
std::string CallServerApi(const std::string& Handle, const std::string& Method, const std::string& Name,
                          const std::string& P1 = {}, const std::string& P2 = {}, const std::string& P3 = {},
                          const std::string& P4 = {});

// Loads the library (by name, then beside the executable, then in "..\api\"
// and "..\..\Tovel\api\" from the executable's folder), binds the entries,
// creates the API object, reads the credentials, creates the groupware and
// account objects. True only when all three handles are neither empty nor "0".
bool DetectServerApi();
// Releases the API object, the account object and the groupware object, each
// when its handle is not empty. Handles are kept.
void ReleaseServerApi();

// Super-user session ("loginuser"), substitution of Address (answer exactly
// "1") and its group ("opengroup" with "*" unless NoGroupFilter).
bool LoginAsUser(const std::string& Address, std::string& Session, std::string& Group, bool NoGroupFilter);
// The id of the group's default folder of FolderType from "getfolderlist", or empty.
void FindDefaultFolder(const std::string& Group, const std::string& FolderType, std::string& FolderId);
// Opens FolderName, or the default folder of FolderType when FolderName is
// empty; a named folder that cannot be opened is added (a mail folder with
// MailFlag counts as open without a handle).
bool OpenGroupwareFolder(const std::string& Group, const std::string& FolderType, std::string& FolderHandle,
                         const std::string& FolderName = {}, bool MailFlag = false);

} // namespace corvane
