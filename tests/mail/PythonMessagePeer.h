#pragma once
// A message file as Python's email package (policy.default) reads it: the
// NAME=value lines of data/message_peer.py ("ERROR" holds the reason when
// the script failed), and the value of one name ("<none>" when absent).
#include <map>
#include <string>

#include "support/PeerScript.h"

namespace corvane::testing {

inline const std::string PeerScript = std::string(CORVANE_TEST_DATA) + "/message_peer.py";

// The peer's NAME=value lines; "ERROR" holds the reason when it failed.
inline std::map<std::string, std::string> ReadWithPython(const std::string& OsPath) {
    return RunPeerScript(PeerScript, {OsPath});
}

inline std::string Field(const std::map<std::string, std::string>& Fields, const std::string& Name) {
    const auto it = Fields.find(Name);
    return it == Fields.end() ? "<none>" : it->second;
}

// Text with each CR LF made LF.
inline std::string LfLines(std::string Text) {
    for (size_t at = Text.find("\r\n"); at != std::string::npos; at = Text.find("\r\n", at)) Text.erase(at, 1);
    return Text;
}

} // namespace corvane::testing
