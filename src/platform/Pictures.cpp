#include "platform/Pictures.h"
#include "platform/SysUtils.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "platform/Files.h"

namespace corvane {

namespace {

// ---- JPEG ----------------------------------------------------------------------

// libjpeg reports a fatal error through error_exit, which must not return;
// it jumps back to the routine that set Jump. No C++ object lives in the
// frames it leaves (libjpeg's own), and the routines that set Jump keep
// only trivially destructible locals across it.
struct TJPEGError {
    jpeg_error_mgr Manager;
    std::jmp_buf Jump;
    bool Truncated = false;  // the stream ended before the picture did
};

void JPEGErrorExit(j_common_ptr Info) {
    std::longjmp(reinterpret_cast<TJPEGError*>(Info->err)->Jump, 1);
}

void JPEGSilent(j_common_ptr, int) {}

// Warnings are not shown; those that say the picture's data ran out (the
// end of the file, or a marker inside the coded data) are kept, since
// libjpeg then pads the rest of the picture.
void JPEGMessage(j_common_ptr Info, int Level) {
    auto* E = reinterpret_cast<TJPEGError*>(Info->err);
    if (Level < 0 && (E->Manager.msg_code == JWRN_JPEG_EOF || E->Manager.msg_code == JWRN_HIT_MARKER))
        E->Truncated = true;
}

// A progressive stream may hold any number of scans, each a pass over the
// whole picture; past this many the stream is refused rather than decoded
// for minutes.
constexpr int32_t MaxJPEGScans = 256;

void JPEGProgress(j_common_ptr Info) {
    auto* D = reinterpret_cast<j_decompress_ptr>(Info);
    if (Info->is_decompressor && D->input_scan_number > MaxJPEGScans) JPEGErrorExit(Info);
}

bool DecodeJPEG(std::string_view Data, TPicture& Picture) {
    if (Data.size() < 4 || Data.size() > 0xFFFFFFFFu) return false;
    jpeg_decompress_struct Info;
    TJPEGError Error;
    jpeg_progress_mgr Progress{};
    Info.err = jpeg_std_error(&Error.Manager);
    Error.Manager.error_exit = JPEGErrorExit;
    Error.Manager.emit_message = JPEGMessage;
    // Rows are written straight into Picture.RGB, the caller's, sized before
    // the first row; the caller empties it after a failure.
    if (setjmp(Error.Jump)) {
        jpeg_destroy_decompress(&Info);
        return false;
    }
    jpeg_create_decompress(&Info);
    Progress.progress_monitor = JPEGProgress;
    Info.progress = &Progress;
    jpeg_mem_src(&Info, reinterpret_cast<const unsigned char*>(Data.data()), static_cast<unsigned long>(Data.size()));
    if (jpeg_read_header(&Info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&Info);
        return false;
    }
    const int64_t Pixels = static_cast<int64_t>(Info.image_width) * Info.image_height;
    if (Info.image_width == 0 || Info.image_height == 0 || Pixels > MaxPicturePixels) {
        jpeg_destroy_decompress(&Info);
        return false;
    }
    const bool CMYK = Info.jpeg_color_space == JCS_CMYK || Info.jpeg_color_space == JCS_YCCK;
    Info.out_color_space = CMYK ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&Info);
    const uint32_t Width = Info.output_width, Height = Info.output_height;
    const uint32_t Components = static_cast<uint32_t>(Info.output_components);
    if (static_cast<int64_t>(Width) * Height > MaxPicturePixels || Components != (CMYK ? 4u : 3u)) {
        jpeg_destroy_decompress(&Info);
        return false;
    }
    Picture.Width = static_cast<int32_t>(Width);
    Picture.Height = static_cast<int32_t>(Height);
    Picture.RGB.assign(static_cast<size_t>(Width) * Height * 3, 0);
    // The CMYK row comes from libjpeg's own pool, which its destroy frees on
    // every path, the jump included.
    JSAMPARRAY CMYKRow = CMYK ? (*Info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&Info), JPOOL_IMAGE,
                                                         Width * 4, 1)
                              : nullptr;
    while (Info.output_scanline < Height) {
        const uint32_t Line = Info.output_scanline;
        uint8_t* Target = Picture.RGB.data() + static_cast<size_t>(Line) * Width * 3;
        JSAMPROW Row = CMYK ? CMYKRow[0] : Target;
        // Past the end of the data libjpeg would go on padding every row.
        if (jpeg_read_scanlines(&Info, &Row, 1) != 1 || Error.Truncated) break;
        if (CMYK) {
            // Adobe writes CMYK inverted; libjpeg hands the stored values on.
            const uint8_t* S = CMYKRow[0];
            const bool Inverted = Info.saw_Adobe_marker;
            for (uint32_t x = 0; x < Width; ++x, S += 4) {
                uint32_t C = S[0], M = S[1], Y = S[2], K = S[3];
                if (!Inverted) C = 255 - C, M = 255 - M, Y = 255 - Y, K = 255 - K;
                Target[x * 3] = static_cast<uint8_t>(C * K / 255);
                Target[x * 3 + 1] = static_cast<uint8_t>(M * K / 255);
                Target[x * 3 + 2] = static_cast<uint8_t>(Y * K / 255);
            }
        }
    }
    // A stream that ends early is padded by libjpeg with grey and a warning;
    // a picture whose data is missing counts as not loaded.
    const bool Whole = Info.output_scanline == Height && !Error.Truncated;
    if (Whole) {
        jpeg_finish_decompress(&Info);
    }
    jpeg_destroy_decompress(&Info);
    if (!Whole) Picture = TPicture();
    return Whole;
}

// ---- BMP -----------------------------------------------------------------------

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A channel read through a bit mask, scaled to 8 bits.
struct TChannelMask {
    uint32_t Mask = 0;
    int32_t Shift = 0;
    int32_t Bits = 0;
    explicit TChannelMask(uint32_t M) : Mask(M) {
        if (!M) return;
        while (!((M >> Shift) & 1)) ++Shift;
        while (Shift + Bits < 32 && ((M >> (Shift + Bits)) & 1)) ++Bits;
    }
    uint8_t Get(uint32_t Value) const {
        if (!Mask) return 0;
        const uint32_t V = (Value & Mask) >> Shift;
        if (Bits >= 8) return static_cast<uint8_t>(V >> (Bits - 8));
        const uint32_t Max = (1u << Bits) - 1;
        return static_cast<uint8_t>(V * 255 / Max);
    }
};

constexpr uint32_t BI_RGB = 0, BI_BITFIELDS = 3;

// Uncompressed BMPs with a core (12-byte) or info (40 bytes and longer)
// header, 1, 4, 8, 16, 24 or 32 bits per pixel; bottom-up or top-down. Run-length
// and embedded JPEG/PNG bitmaps are not loaded.
bool DecodeBMP(std::string_view Data, TPicture& Picture) {
    const auto* B = reinterpret_cast<const uint8_t*>(Data.data());
    const size_t Size = Data.size();
    if (Size < 26 || B[0] != 'B' || B[1] != 'M') return false;
    const uint32_t PixelOffset = Le32(B + 10);
    const uint32_t HeaderSize = Le32(B + 14);
    if (HeaderSize < 12 || HeaderSize > Size - 14) return false;
    int64_t Width, Height;
    uint32_t BitCount, Compression = BI_RGB, Colors = 0;
    uint32_t Masks[3] = {0, 0, 0};
    size_t PaletteAt = 14 + HeaderSize;
    uint32_t PaletteEntry = 4;
    if (HeaderSize == 12) {
        Width = Le16(B + 18);
        Height = static_cast<int16_t>(Le16(B + 20));
        BitCount = Le16(B + 24);
        PaletteEntry = 3;
    } else {
        if (HeaderSize < 40) return false;
        Width = static_cast<int32_t>(Le32(B + 18));
        Height = static_cast<int32_t>(Le32(B + 22));
        BitCount = Le16(B + 28);
        Compression = Le32(B + 30);
        Colors = Le32(B + 46);
        if (Compression == BI_BITFIELDS) {
            // The masks follow a 40-byte header; longer headers hold them.
            if (Size < 54 + 12) return false;
            if (HeaderSize == 40) {
                for (int i = 0; i < 3; ++i) Masks[i] = Le32(B + 54 + 4 * i);
                PaletteAt += 12;
            } else {
                for (int i = 0; i < 3; ++i) Masks[i] = Le32(B + 54 + 4 * i);
            }
        } else if (Compression != BI_RGB) {
            return false;
        }
    }
    const bool TopDown = Height < 0;
    if (TopDown) Height = -Height;
    if (Width <= 0 || Height <= 0 || Width * Height > MaxPicturePixels) return false;
    if (BitCount != 1 && BitCount != 4 && BitCount != 8 && BitCount != 16 && BitCount != 24 && BitCount != 32)
        return false;
    if (Compression == BI_BITFIELDS && BitCount != 16 && BitCount != 32) return false;
    if (Compression == BI_RGB && BitCount == 16) Masks[0] = 0x7C00, Masks[1] = 0x03E0, Masks[2] = 0x001F;
    if (Compression == BI_RGB && BitCount == 32) Masks[0] = 0xFF0000, Masks[1] = 0xFF00, Masks[2] = 0xFF;

    std::vector<uint8_t> Palette;  // RGB triples
    if (BitCount <= 8) {
        const uint32_t Max = 1u << BitCount;
        if (Colors == 0 || Colors > Max) Colors = Max;
        if (PaletteAt > Size || (Size - PaletteAt) / PaletteEntry < Colors) return false;
        Palette.resize(static_cast<size_t>(Max) * 3, 0);
        for (uint32_t i = 0; i < Colors; ++i) {
            const uint8_t* E = B + PaletteAt + static_cast<size_t>(i) * PaletteEntry;
            Palette[i * 3] = E[2], Palette[i * 3 + 1] = E[1], Palette[i * 3 + 2] = E[0];
        }
    }
    const uint64_t Stride = ((static_cast<uint64_t>(Width) * BitCount + 31) / 32) * 4;
    if (PixelOffset > Size || (Size - PixelOffset) / Stride < static_cast<uint64_t>(Height)) return false;

    const TChannelMask R(Masks[0]), G(Masks[1]), Bl(Masks[2]);
    Picture.Width = static_cast<int32_t>(Width);
    Picture.Height = static_cast<int32_t>(Height);
    Picture.RGB.assign(static_cast<size_t>(Width * Height * 3), 0);
    for (int64_t y = 0; y < Height; ++y) {
        const uint8_t* Row = B + PixelOffset + Stride * static_cast<uint64_t>(TopDown ? y : Height - 1 - y);
        uint8_t* Out = Picture.RGB.data() + static_cast<size_t>(y * Width * 3);
        for (int64_t x = 0; x < Width; ++x, Out += 3) {
            if (BitCount <= 8) {
                const int64_t Bit = x * BitCount;
                const uint32_t Index = (Row[Bit / 8] >> (8 - BitCount - Bit % 8)) & ((1u << BitCount) - 1);
                std::memcpy(Out, &Palette[Index * 3], 3);
            } else if (BitCount == 24) {
                Out[0] = Row[x * 3 + 2], Out[1] = Row[x * 3 + 1], Out[2] = Row[x * 3];
            } else {
                const uint32_t V = BitCount == 16 ? Le16(Row + x * 2) : Le32(Row + x * 4);
                Out[0] = R.Get(V), Out[1] = G.Get(V), Out[2] = Bl.Get(V);
            }
        }
    }
    return true;
}

}  // namespace

TPictureFormat PictureFormatOfName(std::string_view FileName) {
    const size_t Dot = FileName.find_last_of(".\\/:");
    if (Dot == std::string_view::npos || FileName[Dot] != '.') return TPictureFormat::Unknown;
    const std::string_view Ext = FileName.substr(Dot + 1);
    for (const char* E : {"jpg", "jpeg", "jpe", "jfif"})
        if (SameText(Ext, E)) return TPictureFormat::JPEG;
    for (const char* E : {"bmp", "dib"})
        if (SameText(Ext, E)) return TPictureFormat::BMP;
    return TPictureFormat::Unknown;
}

bool LoadPicture(std::string_view Data, TPictureFormat Format, TPicture& Picture) {
    Picture = TPicture();
    bool Ok = false;
    if (Format == TPictureFormat::JPEG) Ok = DecodeJPEG(Data, Picture);
    if (Format == TPictureFormat::BMP) Ok = DecodeBMP(Data, Picture);
    if (!Ok) Picture = TPicture();
    return Ok;
}

bool LoadPictureFile(std::string_view FileName, bool UTF8, TPicture& Picture) {
    Picture = TPicture();
    const TPictureFormat Format = PictureFormatOfName(FileName);
    if (Format == TPictureFormat::Unknown) return false;
    TFile F;
    AssignFile(F, FileName, UTF8);
    Reset(F, 1, fmOpenRead);
    if (IOResult() != 0) return false;
    std::string Data;
    const int64_t Size = FileSize(F);
    bool Read = Size >= 0 && Size <= 0x7FFFFFFF;
    if (Read) {
        Data.resize(static_cast<size_t>(Size));
        int32_t Done = 0;
        BlockRead(F, Data.data(), static_cast<int32_t>(Size), &Done);
        Read = IOResult() == 0 && Done == Size;
    }
    CloseFile(F);
    IOResult();
    return Read && LoadPicture(Data, Format, Picture);
}

TPicture StretchPicture(const TPicture& Source, int32_t Width, int32_t Height) {
    TPicture Out;
    if (Width < 1) Width = 1;
    if (Height < 1) Height = 1;
    Out.Width = Width;
    Out.Height = Height;
    Out.RGB.resize(static_cast<size_t>(Width) * Height * 3);
    if (Source.Width <= 0 || Source.Height <= 0) return Out;
    std::vector<int32_t> Columns(static_cast<size_t>(Width));
    for (int32_t x = 0; x < Width; ++x)
        Columns[x] = static_cast<int32_t>(static_cast<int64_t>(x) * Source.Width / Width) * 3;
    for (int32_t y = 0; y < Height; ++y) {
        const int64_t Sy = static_cast<int64_t>(y) * Source.Height / Height;
        const uint8_t* S = Source.RGB.data() + Sy * Source.Width * 3;
        uint8_t* D = Out.RGB.data() + static_cast<size_t>(y) * Width * 3;
        for (int32_t x = 0; x < Width; ++x, D += 3) std::memcpy(D, S + Columns[x], 3);
    }
    return Out;
}

bool EncodeJPEG(const TPicture& Picture, int32_t Quality, std::string& Out) {
    Out.clear();
    if (Picture.Width <= 0 || Picture.Height <= 0 ||
        Picture.RGB.size() != static_cast<size_t>(Picture.Width) * Picture.Height * 3)
        return false;
    jpeg_compress_struct Info;
    TJPEGError Error;
    unsigned char* Buffer = nullptr;
    unsigned long Length = 0;
    Info.err = jpeg_std_error(&Error.Manager);
    Error.Manager.error_exit = JPEGErrorExit;
    Error.Manager.emit_message = JPEGSilent;
    if (setjmp(Error.Jump)) {
        jpeg_destroy_compress(&Info);
        std::free(Buffer);
        return false;
    }
    jpeg_create_compress(&Info);
    jpeg_mem_dest(&Info, &Buffer, &Length);
    Info.image_width = static_cast<JDIMENSION>(Picture.Width);
    Info.image_height = static_cast<JDIMENSION>(Picture.Height);
    Info.input_components = 3;
    Info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&Info);
    jpeg_set_quality(&Info, Quality < 1 ? 1 : Quality > 100 ? 100 : Quality, TRUE);
    jpeg_start_compress(&Info, TRUE);
    while (Info.next_scanline < Info.image_height) {
        JSAMPROW Row = const_cast<uint8_t*>(Picture.RGB.data()) +
                       static_cast<size_t>(Info.next_scanline) * static_cast<size_t>(Picture.Width) * 3;
        jpeg_write_scanlines(&Info, &Row, 1);
    }
    jpeg_finish_compress(&Info);
    jpeg_destroy_compress(&Info);
    Out.assign(reinterpret_cast<const char*>(Buffer), Length);
    std::free(Buffer);
    return true;
}

}  // namespace corvane
