#pragma once
// Paths between the OS form and the form settings hold, and whole files read
// back, as the fuzz targets check what a routine wrote.
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::fuzzing {

// "/" to "\": an OS path in the form settings and routines take.
inline std::string InsidePath(std::string Os) {
    for (char& c : Os)
        if (c == '/') c = '\\';
    return Os;
}

// "\" to "/": a path a routine named, for the OS.
inline std::string OsPath(std::string Inside) {
    for (char& c : Inside)
        if (c == '\\') c = '/';
    return Inside;
}

inline std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace corvane::fuzzing
