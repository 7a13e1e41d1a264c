// Rules files and messages of any content. The input is the rules file, a
// 0x00 0xFF pair and the message. Each input runs as a user's own file for
// the whole message and for one recipient, with and without the message
// data, and as an administrator's file per domain (where no folder copy is
// made, so no input writes outside the fuzz folder). Deliveries are caught
// and dropped; no program is started. The result must be one of the three,
// the message file must stay as it was, no notice may stay behind in the
// temporary folder, and the current recipient must be put back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/DeliveryHandlers.h"
#include "mail/MessageRules.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"

namespace {

using namespace corvane;

bool AcceptUser(TSMTPConnection&, const TUserSetting&, std::string_view, uint16_t) { return true; }
bool Unknown(TSMTPConnection&, std::string_view, std::string_view, std::string*) { return true; }
bool AcceptQueue(TSMTPConnection&, std::string_view, std::string_view, bool, bool, bool) { return true; }
bool AcceptAgent(TSMTPConnection&, bool, std::string_view, bool) { return true; }

size_t TempCount(const std::string& Folder) {
    std::error_code e;
    size_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(Folder + "/temp", e)) n += f.is_regular_file();
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = fuzzing::SMTPConfigFolder();
    static const bool ready = [] {
        SetTemplateCommandsForbiddenForTesting(true);
        static TDeliveryHandlers h = DefaultDeliveryHandlers();
        h.DeliverToUser = AcceptUser;
        h.HandleLocalUnknown = Unknown;
        h.HandleForwards = AcceptQueue;
        h.QueueForDeliveryAgent = AcceptAgent;
        SetDeliveryHandlersForTesting(&h);
        fuzzing::PutFile("groups.dat", "[g]\n*@b.c\n");
        return true;
    }();
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find(std::string("\0\xFF", 2));
    const std::string rules = input.substr(0, cut);
    const std::string message = cut == std::string::npos
                                    ? std::string("From: <a@b.c>\r\nSubject: hi\r\n\r\nbody word\r\n")
                                    : input.substr(cut + 2);
    fuzzing::PutFile("rules.dat", rules);
    fuzzing::PutFile("msg.tmp", message);
    const std::string rulesFile = fuzzing::InsidePath(folder + "/rules.dat");
    const size_t tempBefore = TempCount(folder);

    const struct {
        int32_t Index;
        bool Data;
        bool Own;
    } runs[] = {
        {RuleMessageWide, true, true},
        {1, true, true},
        {0, false, true},
        {static_cast<int32_t>(RulePerDomain | 2), true, false},
    };
    for (const auto& r : runs) {
        TSMTPConnection conn;
        SetConnectionRecipients(conn, "<x@y.z>;<w@y.z>;<v@u.t>", false, {}, false);
        conn.FileName = fuzzing::InsidePath(folder + "/msg.tmp");
        conn.Public.From = "<a@b.c>";
        conn.Public.Size = static_cast<int32_t>(message.size());
        conn.RemoteAddress = "192.0.2.7";
        conn.CurrentRecipient = 1;
        std::string name;
        const TRuleFileCaller caller{r.Own ? std::string_view("x@y.z") : std::string_view(), &name};
        const int32_t result = RunRuleFile(conn, rulesFile, r.Index, {}, {}, r.Data, caller);
        fuzzing::Check(result == 0 || result == 2 || (result == 1 && r.Index != RuleMessageWide),
                       "result out of range", rules);
        fuzzing::Check(conn.CurrentRecipient == 1, "current recipient changed", rules);
        fuzzing::Check(name.size() <= 255, "rule name too long", rules);
        fuzzing::Check(fuzzing::ReadAll(folder + "/msg.tmp") == message, "message file changed", rules);
        fuzzing::Check(TempCount(folder) == tempBefore, "notice left behind", rules);
    }
    return 0;
}
