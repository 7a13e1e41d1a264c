// The dot stuffing of mailbox files over any bytes and any block
// boundaries: stuffing then taking the stuffing off gives the input back,
// wherever the blocks end; the file conversions to the IMAP form and back
// to the POP3 form give the plain bytes and then the stuffed bytes again.
// The first input byte sets the block sizes of the block-level pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/MailboxFiles.h"

namespace {

// Text through Convert in blocks of Step bytes (1 to 16).
template <class F>
std::string InBlocks(const std::string& Text, size_t Step, F Convert) {
    std::string out;
    bool after = false;
    for (size_t at = 0; at < Text.size(); at += Step) Convert(std::string_view(Text).substr(at, Step), after, out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    static const std::string folder = fuzzing::ConfigFolder();
    const size_t step = (data[0] & 15) + 1;
    const std::string plain(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string stuffed;
    bool after = false;
    StuffDotsBlock(plain, after, stuffed);
    if (InBlocks(plain, step, StuffDotsBlock) != stuffed) abort();
    if (InBlocks(stuffed, step, UnstuffDotsBlock) != plain) abort();
    std::string back;
    after = false;
    UnstuffDotsBlock(stuffed, after, back);
    if (back != plain) abort();
    // Stuffing adds one byte per "." at a line start, never more.
    if (stuffed.size() < plain.size() || stuffed.size() > plain.size() * 2) abort();

    fuzzing::PutFile("box/in.tmp", stuffed);
    const std::string inside = fuzzing::InsidePath(folder);
    if (!ConvertPOPToIMAP(inside + "\\box\\m.imap", inside + "\\box\\in.tmp", false, 0)) abort();
    if (fuzzing::ReadAll(folder + "/box/m.imap") != plain) abort();
    if (!ConvertIMAPToPOP(inside + "\\box\\m.tmp", inside + "\\box\\m.imap", false, 0)) abort();
    if (fuzzing::ReadAll(folder + "/box/m.tmp") != stuffed) abort();
    if (std::filesystem::exists(folder + "/box/m.imap.cpy")) abort();
    return 0;
}
