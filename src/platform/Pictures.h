#pragma once
// Pictures: the picture loader and the JPEG writer of the platform layer.
//
// A picture is loaded from its bytes by a format that the caller picks, or
// from a file by its extension: JPEG (".jpg", ".jpeg", ".jpe", ".jfif")
// through libjpeg, BMP (".bmp", ".dib") by our own reader. Every other
// format is not loaded: the caller keeps the data it has. A picture whose
// declared width x height exceeds MaxPicturePixels is not loaded either,
// before any pixel memory is taken, so a few bytes that declare a huge
// picture cost nothing; a broken, truncated or lying picture fails its load
// rather than being drawn half.
//
// Pixels are 8-bit RGB, rows top to bottom without padding. Nothing here
// keeps state: every routine may run on any thread at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Width x height above which a picture is not loaded (40 million pixels,
// 120 MB of RGB at most).
constexpr int64_t MaxPicturePixels = 40'000'000;

// The quality the JPEG writer uses when the caller names none: libjpeg's
// own default, 75.
constexpr int32_t DefaultJPEGQuality = 75;

enum class TPictureFormat : uint8_t { Unknown, JPEG, BMP };

struct TPicture {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> RGB;  // Width * Height * 3 bytes
};

// The format a file name's extension names (ASCII case ignored); Unknown
// for any other extension or none.
TPictureFormat PictureFormatOfName(std::string_view FileName);

// Decodes Data as Format into Picture. False, with Picture emptied, when the
// format is Unknown, the data is not a whole picture of that format, or the
// picture exceeds MaxPicturePixels.
bool LoadPicture(std::string_view Data, TPictureFormat Format, TPicture& Picture);

// Reads the file (an inside path; UTF8 as in Files.h) and loads it by the
// format of its extension. False when the file cannot be read or LoadPicture
// fails.
bool LoadPictureFile(std::string_view FileName, bool UTF8, TPicture& Picture);

// The picture scaled to Width x Height (each at least 1) by nearest
// neighbour, as a stretch with deletion of rows and columns does.
TPicture StretchPicture(const TPicture& Source, int32_t Width, int32_t Height);

// The picture as a baseline JPEG file of the given quality (1 to 100).
// False for an empty picture.
bool EncodeJPEG(const TPicture& Picture, int32_t Quality, std::string& Out);

}  // namespace corvane
