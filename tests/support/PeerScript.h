#pragma once
// A peer script run with python3: its NAME=value lines as a map, "ERROR"
// holding the reason when it did not start, failed or never printed "END".
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PeerText.h"

namespace corvane::testing {

inline std::map<std::string, std::string> RunPeerScript(const std::string& Script,
                                                        const std::vector<std::string>& Args) {
    std::map<std::string, std::string> fields;
    std::vector<std::string> argv{Script};
    argv.insert(argv.end(), Args.begin(), Args.end());
    TChildProcess py;
    if (!py.Start("/usr/bin/python3", argv)) return {{"ERROR", "python3 did not start"}};
    std::string output;
    for (std::string line = py.ReadLine(); !line.empty(); line = py.ReadLine()) {
        output += line + "\n";
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = UnescapePeerText(line.substr(eq + 1));
    }
    if (py.Wait() != 0 || !fields.count("END")) fields["ERROR"] = output;
    return fields;
}

} // namespace corvane::testing
