#pragma once
// The Python picture peer (tests/platform/data/picture_peer.py) makes
// pictures of given formats and sizes and reads ours back.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FileWatch.h"

namespace corvane::testing {

// One run of the peer script; its first line of output, "failed: <line>"
// when it exits non-zero, or "" when it cannot start. Debian's own Python
// carries python3-pil, whatever python3 comes first on the path.
inline std::string RunPicturePeer(const std::string& Script, const std::vector<std::string>& Args) {
    TChildProcess Py;
    std::vector<std::string> All = {Script};
    All.insert(All.end(), Args.begin(), Args.end());
    if (!Py.Start("/usr/bin/python3", All)) return std::string();
    std::string Line = Py.ReadLine();
    if (Py.Wait() != 0) return "failed: " + Line;
    return Line;
}

}  // namespace corvane::testing
