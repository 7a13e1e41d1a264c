// Message files of any bytes signed with DKIMSignFile: the first byte picks
// the canonicalisation, the digest and the undo-dot-stuffing flag. A
// signed copy must start with one DKIM-Signature field and then hold the
// message unchanged; the source is never changed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzFiles.h"
#include "mail/DomainKeys.h"

namespace {

namespace fs = std::filesystem;

// A 1024-bit key made for this target alone.
const char* const Key =
    "MIICXxJCDLFNoXDVkF+5vDUGhthNfBz5mlTk/9GyfCXlNpw0hBtrVSwiQja1eC8OlHGijrR3g+iEcmUDX6eP74FDD+5sXSsNITcG4q/hMrKW"
    "xIsL9vXP7d/DBjLjGKyHtFj/gcYd5Y2G3+pqd5NU97KCCWJZ+JGMmg6uXfAgH1evVVEF0e09CVKOwQIDAQABAoGBAL39GrpWOMy+BpKAWA4+"
    "9rQIhTjNB3XYEVYIGp1/DFSkCk3wT5L19lkj97CHkyKhOMOMtO7M3NkrWmKUlYwVobldQERWIMdiKsjgF28zZFYBYQrouAXu71ZHdwlKU8s9"
    "wQMlPiIMDUUb+5FYtHYDyLUWbOwmtDS+NB097JInQOQBAkEA5Ai1Vm5AKZbPdjXQNksEIXA0EXZBJzm3cyisE+DpNhKn3rukjdta7XU/FOwf"
    "X+AWSiKrOP42DVUj63CiK7YR0QJBANlIrqfbw0X6aoZR4ouOJno2h5PpEMU53+oD/2IazlUxYzoMleb4VgNEdGA9mjV9z8agesptzXFlzJg+"
    "0CyAefECQQDWL4vMXBAuQDYrbU5dwMZndhGiGTYHVwIFy70ditLidFFzN0LP76qPgeI3j7XEgyHMjpXPGY/BpCfx/ECG2CQRAkAT7QBnUFX2"
    "AuLl8nhuB9krd/iy7bql+4q3MSqoWoD1exP4bNMKXVe18P8jHEMaCLGXK3xXN/6RGZ7Lj2cTzaxhAkEAw2wH5GpjgGIo3mu7M5Fd1rSATKnD"
    "N3I9M0JL7vwQJeePS2qi0KjBS57sWtiUZ+VuFZv4Vzz3zZ5b2/EHrtmdRw==";

// The folder is made on the first call and kept for the whole process, so each input reuses the
// same paths. mkdtemp overwrites the X characters in place, which is why the template is a mutable
// string.
const std::string& Folder() {
    static const std::string folder = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-dkimfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        return templ;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const uint8_t options = Data[0];
    const std::string message(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    const std::string source = Folder() + "/msg.eml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // DKIMSignFile opens the file.
    std::ofstream(source, std::ios::binary | std::ios::trunc) << message;
    // Bits 0 and 1 pick the method, bit 2 the digest, bit 3 the header list and bit 4 the last
    // argument. For example 0x16 gives method 2, dkRSASHA1, an empty list and true.
    const auto method = static_cast<corvane::TCanonMethod>(options & 3);
    const int32_t algorithm = (options & 4) ? corvane::dkRSASHA1 : corvane::dkRSASHA256;
    // The list names From twice and holds an empty entry between two colons.
    const std::string headers = (options & 8) ? "From:From:To::Subject" : "";
    const std::string copy =
        corvane::DKIMSignFile(corvane::fuzzing::InsidePath(source), "sel", "example.com", method, algorithm, Key, headers, options & 16);
    // Compared before the empty result is accepted, so the source must also survive a signing that
    // gives no copy.
    if (corvane::fuzzing::ReadAll(source) != message) std::abort();
    if (copy.empty()) return 0;
    const std::string signedText = corvane::fuzzing::ReadAll(Folder() + "/msg.eml.eml");
    if (signedText.rfind("DKIM-Signature: a=", 0) != 0) std::abort();
    // The search for the end starts at b + 2, past the CR LF that opens the match, so it finds the
    // CR LF closing the b= line. Everything after that must be the message, so a signature value
    // folded onto a second line would abort. A missing b= carries npos into end and aborts too.
    const size_t b = signedText.find("\r\n   b=");
    const size_t end = b == std::string::npos ? b : signedText.find("\r\n", b + 2);
    if (end == std::string::npos || signedText.substr(end + 2) != message) std::abort();
    fs::remove(Folder() + "/msg.eml.eml");
    return 0;
}
