#pragma once
// What the stand-in engine libraries of the tests share: reading the file
// they are asked about, the markers in it that steer them, and a journal of
// their calls kept beside the library file itself (so every test that
// copies a stand-in to its own folder reads its own journal).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../EicarText.h"

namespace standin {

inline std::string Folder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Folder), &info) || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// One line, written in one call so that the lines of two processes never mix.
inline void Journal(const std::string& Line) {
    const int fd = ::open((Folder() + "/journal.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = Line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

inline bool Exists(const std::string& Name) { return ::access((Folder() + "/" + Name).c_str(), F_OK) == 0; }

inline std::string ReadFile(const char* Path) {
    std::ifstream in(Path ? Path : "", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool HoldsVirus(const std::string& Content) {
    return Content.find(corvane::testing::EicarText()) != std::string::npos;
}

// The value after Key up to the line's end; empty when Key is absent.
inline std::string Marker(const std::string& Content, const std::string& Key) {
    const size_t at = Content.find(Key);
    if (at == std::string::npos) return std::string();
    const size_t end = Content.find('\n', at);
    return Content.substr(at + Key.size(), end == std::string::npos ? std::string::npos : end - at - Key.size());
}

inline std::string CurrentFolder() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("?");
}

} // namespace standin
