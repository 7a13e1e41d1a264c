// The meeting texts from outside: the first byte picks which one the rest
// is. 0: "conferences.xml": a store that reads keeps every meeting when one
// is added, and one that does not read is never written; 1: a "/wcs/"
// answer: a result or an error code, never both; 2: a planner reply: a
// reservation or one of its codes, and a status of 0 to 4.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzConfigFolder.h"
#include "groupware/Mikogo.h"
#include "lib/XMLUnit.h"

#include "FuzzFiles.h"

using namespace corvane;
using fuzzing::Check;

namespace {

std::set<std::string> StoredIDs() {
    std::vector<std::unique_ptr<TMikogo>> list;
    TMeetingRequest::ConferenceList(list, false, nullptr);
    std::set<std::string> ids;
    for (const auto& m : list) ids.insert(m->ID);
    return ids;
}

void Store(const std::string& Text) {
    const std::string file = fuzzing::ConfigFolder() + "/conferences.xml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << Text;
    }
    const std::set<std::string> before = StoredIDs();
    TMikogo m;
    m.ID = "123456781";
    m.Summary = "fuzz";
    const bool added = TMeetingRequest::ConferenceXML({}, xaAdd, &m, nullptr);
    const std::string after = fuzzing::ReadAll(file);
    if (!added) {
        Check(after == Text, "a store that was not added to changed", Text);
        return;
    }
    const std::set<std::string> now = StoredIDs();
    for (const std::string& id : before) Check(now.count(id) == 1, "a stored meeting was lost", Text);
    Check(now.count(m.ID) == 1, "the added meeting is missing", Text);
    std::unique_ptr<TMikogo> got;
    Check(TMeetingRequest::ConferenceXML(m.ID, xaGet, nullptr, &got) && got && got->Summary == "fuzz",
          "the added meeting does not read back", Text);
}

void RemoteAnswer(const std::string& Text) {
    std::string result = "stale";
    int32_t err = -1;
    TMeetingRequest::ReadRemoteAnswer(Text, result, err);
    Check(err == 0 || result.empty(), "an error with a result", Text);
    Check(err != -1, "no outcome", Text);
}

void PlannerReply(const std::string& Text) {
    TMikogo m;
    int32_t err = 0;
    const bool ok = m.ReadReservation(Text, err);
    Check(ok == (err == 0), "the outcome and the code disagree", Text);
    Check(ok || m.SessionKey.empty(), "a failed reservation has a key", Text);
    Check(err == 0 || err == meMikogoEmpty || err == meMikogoInvalidXML || err == meMikogoError, "an odd code",
          Text);
    const int32_t status = TMikogo::ReadReservationStatus(Text);
    Check(status >= 0 && status <= 4, "a status out of range", Text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(Data + 1), Size - 1);
    switch (Data[0] % 3) {
    case 0: Store(text); break;
    case 1: RemoteAnswer(text); break;
    default: PlannerReply(text); break;
    }
    return 0;
}
