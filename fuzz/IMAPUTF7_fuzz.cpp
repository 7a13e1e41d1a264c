// IMAP modified UTF-7 and folder names of any bytes: decoding never fails;
// the bytes read as UTF-16 code units encode to printable ASCII that decodes
// back to them; normalisation only maps the INBOX prefix and the spam name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/IMAPTools.h"
#include "platform/Collation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    DecodeIMAPUTF7(bytes);

    std::u16string wide;
    for (size_t i = 0; i + 1 < size; i += 2) wide += static_cast<char16_t>((data[i] << 8) | data[i + 1]);
    const std::string encoded = EncodeIMAPUTF7(wide);
    for (const char c : encoded)
        if (c < 0x20 || c > 0x7e) abort();
    if (DecodeIMAPUTF7(encoded) != wide) abort();

    if (size == 0) return 0;
    const bool mapSpam = data[0] & 1, upper = data[0] & 2;
    const char separator = (data[0] & 4) ? '/' : '\\';
    std::string name = bytes.substr(1);
    NormalizeIMAPFolderName(name, mapSpam, separator, upper);
    const std::string before = AnsiLowerCase(bytes.substr(1));
    if (mapSpam && before == AnsiLowerCase(GetSpamFolderName())) {
        if (name != "~spam") abort();
    } else if (AnsiLowerCase(name) != before) {
        abort();
    } else if (before.compare(0, 5, "inbox") != 0 && name != bytes.substr(1)) {
        abort();
    }
    return 0;
}
