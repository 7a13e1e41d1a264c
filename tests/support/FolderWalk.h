#pragma once
// The folder-size cache's numbers as an independent walk of the disk finds
// them: Python's os.walk with lstat, run as a child process.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "support/ChildProcess.h"

namespace corvane::testing {

// Own and total numbers of every folder below an OS root, by the lower-case
// relative inside path ("" for the root, "a\b\" below), as Python's os.walk
// with lstat sums them: links are neither counted nor walked, ".cpy" files
// are left out.
struct TWalkNumbers {
    int64_t Size = 0, Count = 0;
};
inline std::map<std::string, TWalkNumbers> ReferenceWalk(const std::string& OsRoot) {
    static const char* const Script = R"(
import os, stat, sys
root = sys.argv[1]
tot = {}
for dp, dns, fns in os.walk(root):
    s = c = 0
    for f in fns:
        if f.endswith('.cpy'):
            continue
        st = os.lstat(os.path.join(dp, f))
        if stat.S_ISLNK(st.st_mode):
            continue
        s += st.st_size
        c += 1
    rel = os.path.relpath(dp, root)
    rel = '' if rel == '.' else rel.replace('/', '\\').lower() + '\\'
    # Black-hole (upload) folders and everything below them count as empty.
    if '\\~webmail\\~upload\\' in '\\' + rel:
        s = c = 0
    tot[rel] = [s, c]
for rel in sorted(tot, key=lambda r: -r.count('\\')):
    if rel:
        parent = rel[:rel[:-1].rfind('\\') + 1]
        tot[parent][0] += tot[rel][0]
        tot[parent][1] += tot[rel][1]
for rel, (s, c) in tot.items():
    print(rel + '\t' + str(s) + '\t' + str(c))
print('end')
)";
    std::map<std::string, TWalkNumbers> out;
    TChildProcess py;
    if (!py.Start("/usr/bin/python3", {"-c", Script, OsRoot})) return out;
    for (std::string line = py.ReadLine(); !line.empty() && line != "end"; line = py.ReadLine()) {
        std::istringstream in(line);
        std::string rel, size, count;
        std::getline(in, rel, '\t');
        std::getline(in, size, '\t');
        std::getline(in, count, '\t');
        out[rel] = {std::stoll(size), std::stoll(count)};
    }
    py.Wait();
    return out;
}

} // namespace corvane::testing
