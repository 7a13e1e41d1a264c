/*
 * Decides whether queued mail should bring the connection up and, if so, sends one service
 * command. The tests run in order until one says yes: the force flag, the queue count, then the
 * header match, which reads the list and the message anew on each call.
 */
#include "mail/DialUpTrigger.h"

#include <string>

#include "lib/StringUnit.h"
#include "platform/SysUtils.h"
#include "lib/SystemFiles.h"
#include "mail/MailQueueUnit.h"
#include "platform/Files.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
constexpr uint32_t DialCommand = 1290;
}

bool HasDialHeader(std::string_view FileName) {
    std::string text;
    bool incomplete = false;
    LoadFileToString(GetConfigPath() + "dialheader.dat", false, false, false, &incomplete, text);
    if (text.empty()) return false;
    std::string list;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(StripComments(text.substr(at, end - at), 0));
        if (!line.empty()) list += "\r\n" + LowerCaseA(line);
        at = end + 1;
    }
    if (list.empty()) return false;
    // With this, CR LF stands on both sides of each entry, so the search below matches whole lines
    // only: "x-dial: yes" does not match the entry "x-dial: yes please".
    list += "\r\n";
    TTextFile f;
    AssignFile(f, FileName, false);
    Reset(f);
    if (IOResult() != 0) return false;
    bool found = false;
    while (!Eof(f)) {
        std::string line;
        Readln(f, line);
        line = Trim(line);
        // The line is already trimmed, so one holding only blanks ends the scan too.
        if (line.empty()) break;
        if (list.find("\r\n" + LowerCaseA(line) + "\r\n") != std::string::npos) {
            found = true;
            break;
        }
    }
    CloseFile(f);
    IOResult();
    return found;
}

bool TriggerDialUp(std::string_view FileName, bool Force) {
    const TSharedSettings& s = SharedSettings();
    bool dial = Force;
    bool decided = Force;
    if (!Force && s.DialUpQueueThreshold != 0) {
        std::string slot;
        QueueTimeSlotFolder(false, slot, Now());
        const int32_t count = CountQueueFiles(slot, false) + CountQueueFiles(GetOutgoingQueuePath(), false);
        dial = count >= s.DialUpQueueThreshold;
        // A count below the threshold leaves the header check to decide: with threshold 5, 3 + 2
        // files dial at once, 3 + 1 do not.
        decided = dial;
    }
    if (!decided && !FileName.empty() && s.DialUpHeaderCheck) dial = HasDialHeader(FileName);
    if (!dial) return false;
    SendServiceCommand(stControl, DialCommand, 0, 0);
    return true;
}

} // namespace corvane
