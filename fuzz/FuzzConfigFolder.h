#pragma once
// A configuration folder of the fuzz process's own, started once, into which
// each input is written as the stored file under test.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzFiles.h"
#include "accounts/AccountsUnits.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane::fuzzing {

inline const std::string& ConfigFolder() {
    static const std::string folder = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        InitAccountsUnits();
        const std::string inside = InsidePath(templ);
        SetConfigPath(inside + "\\");
        MailSettings().MailRoot = inside + "\\mail\\";
        return templ;
    }();
    return folder;
}

// The folder as the SMTP service's, with its temporary files in "temp".
inline const std::string& SMTPConfigFolder() {
    static const bool ready = [] {
        SetRunningServiceKind(stSMTP);
        MailSettings().TempPath = InsidePath(ConfigFolder()) + "\\temp\\";
        return true;
    }();
    (void)ready;
    return ConfigFolder();
}

// Writes Data as Name (with "/" folders) below the folder.
inline void PutFile(const std::string& Name, const std::string& Data) {
    const std::string path = ConfigFolder() + "/" + Name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Data;
}

} // namespace corvane::fuzzing
