// A part's Parcelink parameters and a link template of any bytes, split at
// the first NUL. The parameters never name a server file under a hash the
// input carries; signed anew under the server's key, a file is taken only
// from the store, without "." or ".." steps. The template expands without
// raising: text without markup or placeholders comes back unchanged, a
// value shows escaped in HTML, and a ZIP block wanted for N links is
// wanted for more.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/Parcelink.h"

#include "FuzzConfigFolder.h"

using namespace corvane;
using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    fuzzing::ConfigFolder();
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    const size_t cut = input.find('\0');
    const std::string params = input.substr(0, cut);
    const std::string templ = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    TParcelinkServerFile file;
    Check(!ResolveParcelinkServerFile(params, file), "a server file under a hash from the input", params);
    // The parameters' bytes as a path below the store, signed anew.
    static const bool stocked = [] {
        std::filesystem::create_directories(fuzzing::ConfigFolder() + "/mail/~parcelink/sub");
        std::ofstream(fuzzing::ConfigFolder() + "/mail/~parcelink/f") << "f";
        std::ofstream(fuzzing::ConfigFolder() + "/mail/outside") << "o";
        return true;
    }();
    (void)stocked;
    std::string store = ParcelinkStoreFolder();
    for (char& c : store)
        if (c == '\\') c = '/';
    std::string path = store;
    for (char c : params)
        if (static_cast<unsigned char>(c) >= 32 && c != '"' && c != ';' && c != '\\') path += c;
    const bool copy = Size % 2;
    const std::string hash = ParcelinkFileHash(path, copy);
    Check(hash.size() == 64, "no key", params);
    if (ResolveParcelinkServerFile("path=\"" + path + "\"; hash=" + hash + "; copy=" + (copy ? "1" : "0"), file)) {
        const std::string native = ParcelinkStoreFolder();
        Check(file.Path.compare(0, native.size(), native) == 0, "a file outside the store", path);
        Check(("\\" + file.Path + "\\").find("\\..\\") == std::string::npos &&
                  ("\\" + file.Path + "\\").find("\\.\\") == std::string::npos,
              "a dot step taken", path);
        Check(file.Copy == copy, "the copy flag changed", path);
    }

    TParcelinkTemplateValues values;
    values.Links = {{"<qz>&\"", 5, "http://x/1"}, {"two", 70000, "http://x/2"}};
    values.HasZip = true;
    values.Zip = {"all.zip", 70005, "http://x/z"};
    values.Expiration = static_cast<int32_t>(Size % 3);
    values.ExpireDate = "1/2/2030";
    const std::string html = ExpandParcelinkTemplate(templ, values, true);
    Check(templ.find("qz") != std::string::npos || html.find("<qz>") == std::string::npos,
          "a name shown unescaped in HTML", templ);
    const std::string text = ExpandParcelinkTemplate(templ, values, false);
    if (templ.find('%') == std::string::npos && templ.find('<') == std::string::npos)
        Check(text == templ && html == templ, "plain text changed", templ);
    for (size_t n = 0; n < 4; ++n)
        Check(!ParcelinkTemplateWantsZip(templ, n) || ParcelinkTemplateWantsZip(templ, n + 1),
              "a ZIP block lost for more links", templ);
    return 0;
}
