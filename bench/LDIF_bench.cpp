// Directory entries in LDIF turned into vCard text (LDIFTextToVCard) over
// 20,000 generated entries: names, addresses, phones, mail, a folded
// description and a Base64 value each. Beside it the same reading done by
// peers: libldap's line reader (ldif_getline plus ldif_parse_line2) over
// the same text, plus libvformat's parse of each card written. The runs
// take 1x to 50x entries and should cost the same per entry.
#include <benchmark/benchmark.h>
#include <lber.h>
#include <ldif.h>
#include <vf_iface.h>

#include <string>
#include <vector>

#include "lib/Base64.h"
#include "versit/VersitLDIF.h"

using namespace corvane;

namespace {

constexpr int kEntries = 20000;

std::string Entry(int I) {
    const std::string N = std::to_string(I);
    std::string Description = "Works on project " + N + " with the team; answers questions about the plans";
    Description += " and the figures of the quarter, and keeps the minutes of the weekly meetings.";
    std::string Folded = "description: ";
    for (size_t P = 0; P < Description.size(); P += 60) Folded += (P ? "\r\n " : "") + Description.substr(P, 60);
    return "dn: CN=Person " + N + ",OU=Staff,DC=bench,DC=example\r\n"
           "objectClass: top\r\nobjectClass: person\r\nobjectClass: organizationalPerson\r\nobjectClass: user\r\n"
           "cn: Person " + N + "\r\ngivenName: Person\r\nsn: Number " + N + "\r\ndisplayName: Person " + N +
           "\r\nmail: person" + N + "@bench.example\r\nproxyAddresses: SMTP:person" + N +
           "@bench.example\r\ntelephoneNumber: +1 555 01" + N + "\r\nmobile: +1 555 77" + N +
           "\r\ntitle: Engineer\r\ncompany: Bench Example\r\ndepartment: Research\r\nstreetAddress: " + N +
           " Main Street\r\nl: Springfield\r\nst: IL\r\npostalCode: 627" + N + "\r\nco: United States\r\n" +
           "physicalDeliveryOfficeName:: " + Base64Encode("B\xc3\xbcro " + N) + "\r\n" + Folded + "\r\n\r\n";
}

// The text of the first Count entries.
std::string Text(size_t Count) {
    std::string T;
    for (size_t I = 0; I < Count; ++I) T += Entry(static_cast<int>(I));
    return T;
}

const std::vector<std::string>& Cards() {
    static const std::vector<std::string> Cards = [] {
        std::vector<std::string> Out;
        std::string All;
        LDIFTextToVCard(Text(kEntries), nullptr, All);
        for (size_t At = All.find("BEGIN:VCARD"); At != std::string::npos;) {
            const size_t Next = All.find("BEGIN:VCARD", At + 1);
            Out.push_back(All.substr(At, Next - At));
            At = Next;
        }
        return Out;
    }();
    return Cards;
}

void Rate(benchmark::State& State, size_t Count) {
    State.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(State.iterations() * Count), benchmark::Counter::kIsRate);
}

void BM_LDIFTextToVCard(benchmark::State& State) {
    const size_t Count = static_cast<size_t>(State.range(0));
    const std::string Input = Text(Count);
    for (auto _ : State) {
        std::string Result;
        LDIFTextToVCard(Input, nullptr, Result);
        benchmark::DoNotOptimize(Result.data());
    }
    Rate(State, Count);
}
BENCHMARK(BM_LDIFTextToVCard)->Arg(400)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_PeersLibldapAndLibvformat(benchmark::State& State) {
    const size_t Count = static_cast<size_t>(State.range(0));
    const std::string Input = Text(Count);
    const auto& AllCards = Cards();
    if (AllCards.size() != kEntries) State.SkipWithError("not every entry gave a card");
    for (auto _ : State) {
        // The reader writes into the text it reads.
        std::string Buffer = Input;
        char* Next = Buffer.data();
        size_t Values = 0;
        for (;;) {
            while (*Next == '\r' || *Next == '\n') ++Next;
            char* Line = *Next ? ldif_getline(&Next) : nullptr;
            if (!Line) break;
            berval Type{}, Value{};
            int FreeValue = 0;
            if (ldif_parse_line2(Line, &Type, &Value, &FreeValue) == 0) ++Values;
            if (FreeValue) ber_memfree(Value.bv_val);
            if (!Next) break;
        }
        // Every entry has 23 lines; fewer read means the reader stopped.
        if (Values < Count * 23) State.SkipWithError("libldap read fewer lines than the text holds");
        benchmark::DoNotOptimize(Values);
        for (size_t I = 0; I < Count; ++I) {
            VF_PARSER_T* Parser = nullptr;
            VF_OBJECT_T* Object = nullptr;
            if (!vf_parse_init(&Parser, &Object)) State.SkipWithError("libvformat failed");
            vf_parse_text(Parser, const_cast<char*>(AllCards[I].data()), static_cast<int>(AllCards[I].size()));
            vf_parse_end(Parser);
            benchmark::DoNotOptimize(Object);
            if (Object) vf_delete_object(Object, true);
        }
    }
    Rate(State, Count);
}
BENCHMARK(BM_PeersLibldapAndLibvformat)->Arg(400)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
