// Condition lists, operands and time records of any content against one
// small message. The input starts with a count byte and that many 8-byte
// conditions (expression, header kind, contain type, options, flags, left
// and right brackets, size byte); the rest, split at 0x00 0xFF pairs, gives
// each condition its operand and value in turn. No program is started and
// no name is looked up: the connection has no remote address. A single
// condition's negation must invert the list's answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzConfigFolder.h"
#include "mail/FilterConditions.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"

namespace {

corvane::TDateTime FixedClock() { return 46370.75; }

std::vector<std::string> Pieces(const std::string& Text) {
    std::vector<std::string> r;
    size_t pos = 0;
    while (pos <= Text.size()) {
        size_t cut = Text.find(std::string("\0\xFF", 2), pos);
        if (cut == std::string::npos) cut = Text.size();
        r.push_back(Text.substr(pos, cut - pos));
        pos = cut + 2;
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string& folder = fuzzing::SMTPConfigFolder();
    static const bool ready = [] {
        SetTemplateCommandsForbiddenForTesting(true);
        SetFilterConditionsClock(&FixedClock);
        fuzzing::PutFile("msg.tmp",
                         "From: a@b.c\r\nTo: x@y.z, <w@v.u>\r\nSubject: =?utf-8?B?w6TDtsO8?=\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n");
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const size_t count = data[0] % 9;
    if (size < 1 + count * 8) return 0;
    const std::vector<std::string> operands =
        Pieces(std::string(reinterpret_cast<const char*>(data) + 1 + count * 8, size - 1 - count * 8));

    TContentFilterConditions list(count);
    size_t next = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* b = data + 1 + i * 8;
        TContentFilterCondition& c = list[i];
        c.Expression = b[0] % 20;  // past the last kind too
        c.HeaderType = b[1] % 40;
        c.ContainType = b[2] % 16;
        c.StringAttrib = b[3];
        c.OperatorAnd = b[4] & 1;
        c.LogicalNot = b[4] & 2;
        c.MessageSizeSmaller = b[4] & 4;
        c.BracketsLeft = (b[4] & 8) ? 65535 : b[5] % 4;
        c.BracketsRight = (b[4] & 16) ? 65535 : b[6] % 4;
        c.MessageSize = static_cast<int8_t>(b[7]);
        if (next < operands.size()) c.Contain = operands[next++];
        if (next < operands.size()) c.Value = operands[next++];
    }

    TSMTPConnection conn;
    conn.FileName = fuzzing::InsidePath(folder + "/msg.tmp");
    conn.Public.From = "<a@b.c>";
    conn.Recipient = "<x@y.z>;<w@v.u>;";
    conn.Public.Size = 120;
    conn.Public.SpamHits = 300;

    TContentFilterRecord record;
    const bool result = EvaluateFilterConditions(conn, list, record);
    if (count == 1) {
        list[0].LogicalNot = !list[0].LogicalNot;
        TContentFilterRecord again;
        const bool brackets = list[0].BracketsLeft > 0;
        if (!brackets && EvaluateFilterConditions(conn, list, again) == result) abort();
        ClearContentFilterRecord(again);
    }
    ClearContentFilterRecord(record);
    for (const std::string& o : operands) {
        CheckTimeCondition(o);
        for (uint8_t type = 0; type < 15; ++type) CompareConditionText(type, o, "Some value <b>x</b>", true, data[0]);
    }
    return 0;
}
