#pragma once
// A message file as Python's email package (policy.default) reads it: the
// NAME=value lines of data/message_peer.py ("ERROR" holds the reason when
// the script failed), and the value of one name ("<none>" when absent).
#include <map>
#include <string>

#include "support/ChildProcess.h"
#include "support/PeerText.h"

namespace corvane::testing {

inline const std::string PeerScript = std::string(CORVANE_TEST_DATA) + "/message_peer.py";

// The peer's NAME=value lines; "ERROR" holds the reason when it failed.
inline std::map<std::string, std::string> ReadWithPython(const std::string& OsPath) {
    std::map<std::string, std::string> fields;
    TChildProcess py;
    if (!py.Start("/usr/bin/python3", {PeerScript, OsPath})) return {{"ERROR", "python3 did not start"}};
    std::string output;
    for (std::string line = py.ReadLine(); !line.empty(); line = py.ReadLine()) {
        output += line + "\n";
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = UnescapePeerText(line.substr(eq + 1));
    }
    if (py.Wait() != 0 || !fields.count("END")) fields["ERROR"] = output;
    return fields;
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
