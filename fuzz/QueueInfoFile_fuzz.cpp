// Information files of any bytes: reading never fails harmfully, and a
// record read from one is written again (when its texts allow) and reads
// back to the same public block, recipients, attributes and host (as
// trimmed).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "mail/DedupeObject.h"
#include "mail/MailQueueUnit.h"
#include "mail/SMTPConnection.h"

static std::string Trimmed(std::string S) {
    while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.pop_back();
    size_t i = 0;
    while (i < S.size() && static_cast<unsigned char>(S[i]) <= ' ') ++i;
    return S.substr(i);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static const std::string in = "/tmp/queueinfo-fuzz-" + std::to_string(::getpid()) + ".dat";
    static const std::string out = "/tmp/queueinfo-fuzz-" + std::to_string(::getpid()) + "-2.dat";
    std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    TSMTPConnection first;
    const bool read = QueueInfoFile(first, in, true);
    if (read != (size > 0)) abort();
    if (!read) return 0;
    if (QueueInfoFile(first, out, false)) {
        TSMTPConnection second;
        if (!QueueInfoFile(second, out, true)) abort();
        if (std::memcmp(&first.Public, &second.Public, sizeof first.Public) != 0) abort();
        // Lines are trimmed when read, and a host line left empty by that
        // is taken from the block again: a host of blanks alone comes back
        // as it was, any other without the blanks or control bytes at its
        // ends.
        if (first.Recipient != second.Recipient || Trimmed(first.DynamicHost) != Trimmed(second.DynamicHost)) abort();
        if (first.Attributes.size() != second.Attributes.size()) abort();
        for (size_t i = 0; i < first.Attributes.size(); ++i) {
            const TSMTPAttribute &a = first.Attributes[i], &b = second.Attributes[i];
            if (a.Notify != b.Notify || a.Folder != b.Folder || a.Action != b.Action ||
                a.Distributivity != b.Distributivity)
                abort();
        }
        if (second.DedupeObject) TDedupeObject::Release(second.DedupeObject);
    }
    if (first.DedupeObject) TDedupeObject::Release(first.DedupeObject);
    return 0;
}
