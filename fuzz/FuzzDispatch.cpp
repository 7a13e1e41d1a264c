// The entry points of the one fuzz executable: every target's own
// LLVMFuzzerTestOneInput and LLVMFuzzerInitialize are compiled under names
// of their own (fuzz/CMakeLists.txt), and this file hands libFuzzer the
// chosen target's. The target is named by "--target=<Name>" (libFuzzer
// ignores flags that start with "--") or else by the base name of argv[0],
// "<Name>_fuzz", as the links beside the executable are named. Only the
// chosen target's set-up runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct FuzzTarget {
    const char* Name;
    int (*TestOneInput)(const uint8_t*, size_t);
    int (*Initialize)(int*, char***);  // null where the target has none
};

} // namespace

// Declares each target's two entries (the set-up one weak, as most targets
// have none) and defines kTargets, generated from the list of targets.
#include "FuzzTargets.inc"

namespace {

const FuzzTarget* Chosen = nullptr;

std::string_view ChosenName(int Argc, char** Argv) {
    constexpr std::string_view Flag = "--target=";
    for (int i = 1; i < Argc; ++i) {
        const std::string_view arg = Argv[i];
        if (arg.substr(0, Flag.size()) == Flag) return arg.substr(Flag.size());
    }
    std::string_view base = Argc > 0 ? Argv[0] : "";
    const size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
    constexpr std::string_view Suffix = "_fuzz";
    if (base.size() > Suffix.size() && base.substr(base.size() - Suffix.size()) == Suffix)
        base.remove_suffix(Suffix.size());
    return base;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
    const std::string_view name = ChosenName(*Argc, *Argv);
    for (const FuzzTarget& t : kTargets)
        if (name == t.Name) Chosen = &t;
    if (!Chosen) {
        std::fprintf(stderr, "no fuzz target \"%.*s\"; run a link <Name>_fuzz or give --target=<Name>, one of:\n",
                     static_cast<int>(name.size()), name.data());
        for (const FuzzTarget& t : kTargets) std::fprintf(stderr, "  %s\n", t.Name);
        std::exit(2);
    }
    // Names the target in its log, ahead of anything a crash prints.
    std::fprintf(stderr, "INFO: fuzz target %s\n", Chosen->Name);
    return Chosen->Initialize ? Chosen->Initialize(Argc, Argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    return Chosen->TestOneInput(Data, Size);
}
