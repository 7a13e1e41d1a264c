// Mode texts, names and ids of any bytes, two modes after one another (so
// that a LOCK meets its UNLOCK): no path GetAttachmentPath's core gives
// leaves the item's folder, no link holds a ".." segment, and an UNLOCK
// answers "", "0" or "1". Input lines: first mode, second mode, name, item
// id.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "lib/FileUnit.h"
#include "platform/SysUtils.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

// A group folder with one item holding "a.txt", and the service temp
// folder, below a folder of the process's own (inside form, ending in "\").
const std::string& Root() {
    static const std::string root = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "corvane-attpath-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        std::filesystem::create_directories(templ + "/g1/item1");
        std::ofstream(templ + "/g1/item1/a.txt") << "content";
        std::ofstream(templ + "/g1/item1/~index.dat") << "a.txt;F;0;7;;;\r\n0123456789ab;F;0;0;..%2Fx;;\r\n";
        std::string inside = templ;
        for (char& c : inside)
            if (c == '/') c = '\\';
        SetRunningServiceKind(stCalendar);
        MailSettings().TempPath = inside + "\\temp\\";
        MailSettings().WebServerURL = "https://h.example/";
        return inside + "\\";
    }();
    return root;
}

std::string Line(std::string_view& In) {
    const size_t End = In.find('\n');
    std::string L(In.substr(0, End));
    In.remove_prefix(End == std::string_view::npos ? In.size() : End + 1);
    return L;
}

bool HasDotSegment(std::string_view Path, std::string_view Separators) {
    size_t Start = 0;
    while (Start <= Path.size()) {
        size_t End = Path.find_first_of(Separators, Start);
        if (End == std::string_view::npos) End = Path.size();
        const std::string_view Seg = Path.substr(Start, End - Start);
        if (Seg == ".." || Seg == ".") return true;
        Start = End + 1;
    }
    return false;
}

void CheckPath(const std::string& Mode, const std::string& Item, const std::string& Result) {
    if (Result.empty()) return;
    std::string M = UpperCase(std::string_view(Mode).substr(0, Mode.find('&')));
    M = M.substr(0, M.find('='));
    if (M == "URL" || M == "TICKET") {
        if (Result.rfind("https://h.example/webdav/", 0) != 0) std::abort();
        if (HasDotSegment(Result.substr(8), "/")) std::abort();
        return;
    }
    if (M == "UNLOCK" && (Result == "0" || Result == "1")) return;
    // A path: inside the item's folder, of the system's ids and one plain
    // file name (a revision's below "~rev\" and its id). Paths resolve
    // without case and an edit names the folder as the disk spells it, which
    // an earlier input may have made in another case ("item1" for "iteM1").
    const std::string Folder = Root() + "g1\\" + Item + "\\";
    if (!IsAttachmentID(Item) || Result.size() < Folder.size() ||
        !SameText(std::string_view(Result).substr(0, Folder.size()), Folder))
        std::abort();
    std::string_view Rest = std::string_view(Result).substr(Folder.size());
    if (M == "REVID") {
        if (Rest.substr(0, 5) != "~rev\\") std::abort();
        Rest.remove_prefix(5);
        const size_t Slash = Rest.find('\\');
        if (Slash == std::string_view::npos || !IsAttachmentID(Rest.substr(0, Slash))) std::abort();
        Rest.remove_prefix(Slash + 1);
    }
    if (!IsSafeAttachmentName(Rest)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view In(reinterpret_cast<const char*>(data), size);
    const std::string& root = Root();
    const std::string Mode1 = Line(In), Mode2 = Line(In), Name = Line(In), Item = Line(In);
    TGWSessionObject Session;
    TGroupSession& GS = Session.GroupSessions.emplace_back();
    GS.GroupID = "g1";
    GS.GroupType = gtPrimary;
    GS.GroupFolder = "Calendar";
    GS.GroupAttachmentPath = root + "g1\\";
    for (const std::string& Mode : {Mode1, Mode2}) {
        std::string Result;
        ResolveAttachmentPath(Session, 0, "g1", Result, Mode, Name, Item);
        CheckPath(Mode, Item, Result);
    }
    // The copies of a LOCK left without UNLOCK go, as a session's end
    // leaves them to the temp folder's clean-up.
    // (The copy's own name holds no "=", the item's path may.)
    for (int32_t i = 0; i < Session.Params.Count(); ++i)
        if (Session.Params[i].rfind("LOCKCOPY", 0) == 0)
            DeleteFileByName(Session.Params[i].substr(Session.Params[i].rfind('=') + 1), true);
    return 0;
}
