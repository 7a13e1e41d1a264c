/*
 * Loads the server's API library at run time and drives it through one text-in, text-out entry.
 * The library handle and the two bound entries are process-wide, and the object handles and
 * credentials sit in one shared record. Detection has to run first: it fills both, and until then
 * a call yields empty text. Logging in then gives a session and a group handle, and the group
 * handle is what the folder routines work on.
 */
#include "migration/ApiBridge.h"

#include <cstddef>
#include <vector>

#include "apilib/exports/ApiExports.h"
#include "lib/StringUnit.h"
#include "lib/ApiResultTable.h"
#include "platform/Modules.h"
#include "platform/Paths.h"

namespace corvane {

namespace {

// Types from the library's own header.
using TApiObjectCall = decltype(&corvane_apiobjectcall);
using TFreeResult = decltype(&corvane_freeresult);

HMODULE Library = 0;
TApiObjectCall CallEntry = nullptr;
TFreeResult FreeEntry = nullptr;

// The executable's folder: its path up to and including the last "\" or ":".
std::string ExecutableFolder() {
    std::string path = ExecutablePath();
    // For "C:\bin\tool.exe" the last separator is at index 6, giving "C:\bin\". Without a
    // separator the result is empty, and the candidate paths built on it become relative.
    auto p = path.find_last_of("\\:");
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

bool Created(const std::string& handle) { return !handle.empty() && handle != "0"; }

} // namespace

TServerApi& ServerApi() {
    static TServerApi api;
    return api;
}

std::string CallServerApi(const std::string& Handle, const std::string& Method, const std::string& Name,
                          const std::string& P1, const std::string& P2, const std::string& P3,
                          const std::string& P4) {
    // An unbound library looks the same to callers as an empty answer, so they need only one
    // failure test.
    if (!CallEntry || !FreeEntry) return std::string();
    char* answer = CallEntry(Handle.c_str(), Method.c_str(), Name.c_str(), P1.c_str(), P2.c_str(), P3.c_str(),
                             P4.c_str());
    if (!answer) return std::string();
    // The copy ends at the first zero byte, so an answer can only carry text.
    std::string result(answer);
    FreeEntry(answer);
    return result;
}

bool DetectServerApi() {
    const std::string folder = ExecutableFolder();
    const std::string names[] = {
        "api.dll",
        folder + "api.dll",
        folder + "..\\api\\api.dll",
        folder + "..\\..\\Tovel\\api\\api.dll",
    };
    for (const auto& name : names) {
        // The first candidate that loads ends the search, even if it lacks the entries; binding
        // then leaves a null pointer, the first call returns empty and detection fails.
        Library = LoadLibrary(name);
        if (Library) break;
    }
    if (!Library) return false;
    CallEntry = reinterpret_cast<TApiObjectCall>(GetProcAddress(Library, "corvane_apiobjectcall"));
    FreeEntry = reinterpret_cast<TFreeResult>(GetProcAddress(Library, "corvane_freeresult"));

    auto& api = ServerApi();
    api.ApiObject = CallServerApi("0", "", "CorvaneServer.APIObject");
    bool ok = Created(api.ApiObject);
    // Each stage runs only if the one before succeeded. If the groupware answer is "0", the
    // account object is never requested and its handle stays empty, so the release skips it.
    if (ok) {
        api.SuperUser = CallServerApi(api.ApiObject, "GetProperty", "C_GW_SuperUser");
        api.SuperPass = CallServerApi(api.ApiObject, "GetProperty", "C_GW_SuperPass");
        api.Groupware = CallServerApi("0", "", "CorvaneServer.Groupware");
        ok = Created(api.Groupware);
    }
    if (ok) {
        api.AccountObject = CallServerApi("0", "", "CorvaneServer.AccountObject");
        ok = Created(api.AccountObject);
    }
    return ok;
}

void ReleaseServerApi() {
    const auto& api = ServerApi();
    if (!api.ApiObject.empty()) CallServerApi(api.ApiObject, "", "");
    if (!api.AccountObject.empty()) CallServerApi(api.AccountObject, "", "");
    if (!api.Groupware.empty()) CallServerApi(api.Groupware, "", "");
}

bool LoginAsUser(const std::string& Address, std::string& Session, std::string& Group, bool NoGroupFilter) {
    const auto& api = ServerApi();
    Session = CallServerApi(api.Groupware, "FunctionCall", "loginuser", api.SuperUser, api.SuperPass);
    if (Session.empty()) return false;
    // Failing from here on leaves Session filled, so the caller can still log it out, as
    // MigrateAccount does.
    if (CallServerApi(api.Groupware, "FunctionCall", "substituteuser", Session, Address) != "1") return false;
    Group = CallServerApi(api.Groupware, "FunctionCall", "opengroup", Session, NoGroupFilter ? "" : "*");
    return !Group.empty();
}

void FindDefaultFolder(const std::string& Group, const std::string& FolderType, std::string& FolderId) {
    FolderId.clear();
    std::string list = CallServerApi(ServerApi().Groupware, "FunctionCall", "getfolderlist", Group);
    THeaderIndexList header;
    ParseResultHeader(list, header, false);
    std::vector<std::string> lines;
    SplitToArray(list, '\n', lines, true);
    for (const auto& line : lines) {
        // The first line matching both type and default flag wins; with no match FolderId stays
        // empty from the clear above.
        if (GetResultField(line, "FdrType", header) == FolderType &&
            GetResultField(line, "Fdr_Default", header) == "1") {
            FolderId = GetResultField(line, "Fdr_id", header);
            return;
        }
    }
}

bool OpenGroupwareFolder(const std::string& Group, const std::string& FolderType, std::string& FolderHandle,
                         const std::string& FolderName, bool MailFlag) {
    const auto& gw = ServerApi().Groupware;
    FolderHandle.clear();
    std::string id = FolderName;
    if (id.empty()) FindDefaultFolder(Group, FolderType, id);
    if (!id.empty()) {
        // An exception counts as a failed open, so a named folder still goes on to be added below.
        try {
            FolderHandle = CallServerApi(gw, "FunctionCall", "OpenFolder", Group, id);
        } catch (...) {
            FolderHandle.clear();
        }
        if (!FolderHandle.empty()) return true;
    }
    // A missing default folder is never created, as there is no name to add it under.
    if (FolderName.empty()) return false;
    if (FolderType == FolderTypeMail && MailFlag) return true;
    FolderHandle = CallServerApi(gw, "FunctionCall", "AddFolder", Group, FolderName, FolderType, "");
    // The answer here is a success flag, not a handle, so the new folder must be opened by name
    // afterwards.
    if (FolderHandle != "1") return false;
    FolderHandle.clear();
    try {
        FolderHandle = CallServerApi(gw, "FunctionCall", "OpenFolder", Group, FolderName);
    } catch (...) {
        FolderHandle.clear();
    }
    return !FolderHandle.empty();
}

} // namespace corvane
