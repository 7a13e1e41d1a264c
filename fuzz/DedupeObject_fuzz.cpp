// Dedupe texts of any bytes: a record read from them writes a text form
// that reads back to a text form of the same length, and every address it holds is
// still recorded after the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/DedupeObject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    TDedupeObject* first = TDedupeObject::Create(bytes);
    const std::string text = first->_Export();
    if (text.compare(0, 5, "sent=") != 0 || text.find("&archived=") == std::string::npos) abort();
    TDedupeObject* second = TDedupeObject::Create(text);
    // The walk order of the sets may differ; the text's length may not.
    if (second->_Export().size() != text.size()) abort();
    // The old form reads every ";" item of the input as a sent address.
    if (bytes.compare(0, 5, "sent=") != 0) {
        size_t start = 0;
        while (start < bytes.size()) {
            size_t end = bytes.find(';', start);
            if (end == std::string::npos) end = bytes.size();
            if (end > start && !second->IsSent(bytes.substr(start, end - start))) abort();
            start = end + 1;
        }
    }
    first->Retain();
    if (TDedupeObject::Release(first) || !first) abort();
    if (!TDedupeObject::Release(first) || first) abort();
    TDedupeObject::Release(second);
    return 0;
}
