#pragma once
// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes. Paths are OS paths ending without "/".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::testing {

class TTempFolder {
public:
    TTempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-XXXXXX";
        if (mkdtemp(templ.data())) FPath = templ;
    }
    ~TTempFolder() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& Path() const { return FPath; }
    // Creates Rel (with its folders) holding Content; returns its OS path.
    std::string AddFile(const std::string& rel, const std::string& content = std::string()) const {
        const std::string p = FPath + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string AddFolder(const std::string& rel) const {
        const std::string p = FPath + "/" + rel;
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::string FPath;
};

} // namespace corvane::testing
