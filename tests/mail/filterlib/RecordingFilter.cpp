// A filter library for the tests: keeps what it is given beside its own
// file (the 768-byte record in "record.bin", the request block in
// "request.bin", one line per call in "calls.txt") and answers as the files
// there say: "result.txt" the entry's answer (default 0; "raise": the
// entry raises), "reply.bin" the reply buffer's bytes, "size.txt" the size
// integer it leaves (default untouched). Built three times: with both entries, with the first only
// (FILTER_FIRST_ONLY) and with neither (FILTER_NO_ENTRIES). With
// FILTER_QUIET (the benchmark's copy) the entries keep nothing, read
// nothing and answer 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "mail/FilterLibraryABI.h"

namespace {

std::string Folder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Folder), &info) || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ReadSide(const char* Name, bool& Found) {
    std::ifstream in(Folder() + "/" + Name, std::ios::binary);
    Found = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteSide(const char* Name, const void* Data, size_t Size, bool Append) {
    const int fd = ::open((Folder() + "/" + Name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (Append ? O_APPEND : O_TRUNC),
                          0644);
    if (fd < 0) return;
    (void)!::write(fd, Data, Size);
    ::close(fd);
}

[[maybe_unused]] void Journal(const std::string& Line) {
    const std::string text = Line + "\n";
    WriteSide("calls.txt", text.data(), text.size(), true);
}

[[maybe_unused]] int32_t Result() {
    bool found = false;
    const std::string text = ReadSide("result.txt", found);
    // A library that fails the way C++ code does: it raises.
    if (text == "raise") throw std::runtime_error("recording filter raised");
    return found ? std::atoi(text.c_str()) : 0;
}

}  // namespace

#ifndef FILTER_NO_ENTRIES
extern "C" __attribute__((visibility("default"))) int32_t TovelFilterProc(TFilterRequestRecord* Record) {
    Journal("TovelFilterProc");
    WriteSide("record.bin", Record, sizeof *Record, false);
    return Result();
}
#endif

#if !defined(FILTER_NO_ENTRIES) && !defined(FILTER_FIRST_ONLY)
extern "C" __attribute__((visibility("default"))) int32_t TovelFilterProc2(const uint8_t* Request, uint8_t* Reply,
                                                                          int32_t* ReplySize) {
#ifdef FILTER_QUIET
    (void)Request;
    (void)Reply;
    (void)ReplySize;
    return 0;
#endif
    Journal("TovelFilterProc2 size " + std::to_string(*ReplySize));
    // The block runs up to its end item (tag 0, length 1, NUL).
    size_t at = 0;
    for (;;) {
        const uint16_t tag = static_cast<uint16_t>(Request[at] | (Request[at + 1] << 8));
        const uint16_t length = static_cast<uint16_t>(Request[at + 2] | (Request[at + 3] << 8));
        at += 4 + length;
        if (tag == 0) break;
    }
    WriteSide("request.bin", Request, at, false);
    bool found = false;
    const std::string reply = ReadSide("reply.bin", found);
    std::memcpy(Reply, reply.data(), reply.size() < 1024 ? reply.size() : 1024);
    const std::string size = ReadSide("size.txt", found);
    if (found) *ReplySize = std::atoi(size.c_str());
    return Result();
}
#endif

// Something to export when there are no entries, so the library is a
// library still.
extern "C" __attribute__((visibility("default"))) int32_t RecordingFilterVersion() { return 1; }
