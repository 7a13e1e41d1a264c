// Picture bytes of any kind by MIME type (the first byte picks it): the
// thumbnail maker never crashes and stays within the pixel cap's memory;
// what it makes is a JPEG that fits the box.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "groupware/GWAttachments.h"
#include "platform/Pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size < 1) return 0;
    static const char* const types[] = {"image/jpeg", "image/bmp", "IMAGE/JPEG", "", "image/png", "image/x-ms-bmp"};
    std::string mime = types[data[0] % (sizeof types / sizeof *types)];
    const std::string original(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string bytes = original;
    if (!MakeAttachmentThumbnail(bytes, mime, 300, 300)) {
        if (bytes != original) abort();
        return 0;
    }
    if (mime != "image/jpeg") abort();
    TPicture back;
    if (!LoadPicture(bytes, TPictureFormat::JPEG, back)) abort();
    if (back.Width < 1 || back.Width > 300 || back.Height < 1 || back.Height > 300) abort();
    return 0;
}
