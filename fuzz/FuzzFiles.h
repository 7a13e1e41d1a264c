#pragma once
// Paths between the OS form and the form settings hold, whole files read
// back, and the failed check that ends a run, as the fuzz targets check what
// a routine wrote.
#include <cstdio>
#include <cstdlib>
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

// Ends the run with What and the input when Ok is false.
inline void Check(bool Ok, const char* What, const std::string& Input) {
    if (Ok) return;
    std::fprintf(stderr, "%s\ninput: %s\n", What, Input.c_str());
    std::abort();
}

} // namespace corvane::fuzzing
