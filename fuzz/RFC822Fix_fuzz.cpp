// Any bytes as a message file: the check agrees with a plain reading of the
// faults, the repair holds CR LF line ends only, no Ctrl-Z and no data
// terminator before its end, and the file repair (FixRFC822LineEnds) gives
// the same bytes as the in-memory one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/RFC822Checks.h"

using namespace corvane;
using namespace corvane::fuzzing;

namespace {

void CheckSized(bool Ok, const char* What, const std::string& Input) {
    if (Ok) return;
    std::fprintf(stderr, "%s\ninput size %zu\n", What, Input.size());
    std::abort();
}

bool OnlyCRLF(const std::string& S) {
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] == '\r' && (i + 1 == S.size() || S[i + 1] != '\n')) return false;
        if (S[i] == '\n' && (i == 0 || S[i - 1] != '\r')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    SMTPConfigFolder();
    // The plain reading of the faults that need no block rules.
    const size_t terminator = text.find("\r\n.\r\n");
    const bool loneDot = terminator != std::string::npos && terminator + 5 < text.size();
    CheckSized(CheckRFC822TextViolations(text, 2) == loneDot, "lone dot line", text);
    CheckSized(CheckRFC822TextViolations(text, 4) == (text.find('\x1A') != std::string::npos), "Ctrl-Z", text);
    CheckSized(CheckRFC822TextViolations(text, 8) == (text.find('\0') != std::string::npos), "NUL", text);

    const std::string repairedText = FixRFC822Text(text);
    CheckSized(OnlyCRLF(repairedText), "a bare line end in the repair", text);
    CheckSized(!CheckRFC822TextViolations(repairedText, 7), "a fault left in the repair", text);
    // The file repair flushes to the disk; every 16th input takes that road
    // (its block buffer must give the same bytes), the others stay fast.
    static uint32_t count = 0;
    if (count++ % 16 != 0) return 0;
    PutFile("msg.eml", text);
    std::string name = InsidePath(ConfigFolder()) + "\\msg.eml";
    CheckSized(CheckRFC822FileViolations(name, 15) == CheckRFC822TextViolations(text, 15), "file and text differ", text);
    CheckSized(FixRFC822LineEnds(name), "the repair failed", text);
    const std::string repaired = ReadAll(OsPath(name));
    std::remove(OsPath(name).c_str());
    CheckSized(repaired == repairedText, "file and text repairs differ", text);
    return 0;
}
