// A catalog file and request lines of any bytes: the input up to its first
// NUL is the catalog XML (a catalog "f" over a fixed folder is added to
// it), the rest the request lines. Every file a GET would send is an Items
// entry of a catalog or lies inside a catalog's folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzFiles.h"
#include "mail/CatalogRequests.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

namespace fs = std::filesystem;
using corvane::fuzzing::InsidePath;
using corvane::fuzzing::OsPath;

const std::string& Base() {
    static const std::string base = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-catfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        fs::create_directories(templ + "/pub/sub");
        std::ofstream(templ + "/pub/a.txt") << "a";
        std::ofstream(templ + "/pub/sub/b.txt") << "b";
        std::ofstream(templ + "/secret.txt") << "s";
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::SetConfigPath(InsidePath(templ) + "\\");
        return templ;
    }();
    return base;
}

fs::path Normal(const std::string& Inside) { return fs::path(OsPath(Inside)).lexically_normal(); }

// Path lies in Folder (both lexically normalised).
bool Inside(const std::string& Path, const std::string& Folder) {
    const fs::path rel = Normal(Path).lexically_relative(Normal(Folder + "\\"));
    return !rel.empty() && *rel.begin() != "..";
}

bool Listed(const corvane::TCatalogItem& C, const std::string& Path) {
    size_t start = 0;
    while (start <= C.Items.size()) {
        size_t end = C.Items.find('\n', start);
        if (end == std::string::npos) end = C.Items.size();
        const std::string line = C.Items.substr(start, end - start);
        const size_t bar = line.find('|');
        if (bar != std::string::npos && line.find(Path, bar) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace corvane;
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    const size_t nul = std::min(input.find('\0'), input.size());
    const std::string file = Base() + "/catalog.xml";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << input.substr(0, nul) << "<CATALOG><NAME>f</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE>"
        << "<PATH>" << InsidePath(Base()) << "\\pub</PATH></CATALOG>";
    TCatalogRequest r;
    LoadCatalogFile(InsidePath(file), r.Catalogs);
    r.MayGet = r.MayDir = r.MaySendTo = true;
    if (Size > 0 && (Data[0] & 1)) r.Password = "pw";
    const std::string lines = nul < input.size() ? input.substr(nul + 1) : std::string();
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        ParseCatalogCommand(r, std::string_view(lines).substr(start, end - start));
        start = end + 1;
    }
    for (const TCatalogAttachment& a : r.Attachments) {
        bool ok = false;
        for (const TCatalogItem& c : r.Catalogs)
            ok = ok || Listed(c, a.Path) || (c.PathEnabled && Inside(a.Path, c.Path));
        if (!ok) std::abort();
    }
    return 0;
}
