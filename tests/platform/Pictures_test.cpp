#include "platform/Pictures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"
#include "support/ChildProcess.h"
#include "support/PicturePeer.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TChildProcess;
using testing::TTempFolder;

const std::string PeerScript = std::string(CORVANE_TEST_DATA) + "/picture_peer.py";

std::string Peer(const std::vector<std::string>& Args) { return testing::RunPicturePeer(PeerScript, Args); }

std::string ReadAll(const std::string& OsPath) { return testing::ReadWholeFile(OsPath); }

struct TRGB {
    int R, G, B;
};

TRGB PixelAt(const TPicture& P, int32_t X, int32_t Y) {
    const uint8_t* p = P.RGB.data() + (static_cast<size_t>(Y) * P.Width + X) * 3;
    return {p[0], p[1], p[2]};
}

class PicturesTest : public ::testing::Test {
protected:
    TTempFolder Temp;
    // Makes a picture with the peer; fills the corner colours PIL reads back.
    void Make(const std::string& Format, const std::string& Mode, int W, int H, const std::string& Name,
              TRGB* TopLeft = nullptr, TRGB* BottomRight = nullptr) {
        const std::string Line = Peer({"make", Format, Mode, std::to_string(W), std::to_string(H), Os(Name)});
        std::istringstream S(Line);
        std::string Word;
        TRGB A{}, B{};
        S >> Word >> A.R >> A.G >> A.B >> B.R >> B.G >> B.B;
        ASSERT_EQ(Word, "done") << Line;
        if (TopLeft) *TopLeft = A;
        if (BottomRight) *BottomRight = B;
    }
    std::string Os(const std::string& Name) const { return Temp.Path() + "/" + Name; }
    std::string Inside(const std::string& Name) const { return FromOsPath(Os(Name)); }
};

// Each format and mode the loader reads, at an odd size, loads whole and the
// right way up: the corners hold the colours PIL reads from the same file.
TEST_F(PicturesTest, LoadsWhatThePeerMakesRightWayUp) {
    struct Case {
        const char* Format;
        const char* Mode;
        const char* Name;
        int Tolerance;  // JPEG decoders may differ in rounding
    };
    const Case Cases[] = {
        {"JPEG", "RGB", "rgb.jpg", 6},   {"JPEG", "L", "grey.JPEG", 6}, {"JPEG", "CMYK", "cmyk.jpg", 6},
        {"BMP", "RGB", "rgb.bmp", 0},    {"BMP", "P", "palette.bmp", 0}, {"BMP", "1", "mono.BMP", 0},
        {"BMP", "RGBA", "rgba.bmp", 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TRGB Top{}, Bottom{};
        Make(C.Format, C.Mode, 37, 23, C.Name, &Top, &Bottom);
        TPicture P;
        ASSERT_TRUE(LoadPictureFile(Inside(C.Name), true, P));
        EXPECT_EQ(P.Width, 37);
        EXPECT_EQ(P.Height, 23);
        ASSERT_EQ(P.RGB.size(), 37u * 23u * 3u);
        const TRGB A = PixelAt(P, 0, 0), B = PixelAt(P, 36, 22);
        EXPECT_NEAR(A.R, Top.R, C.Tolerance);
        EXPECT_NEAR(A.G, Top.G, C.Tolerance);
        EXPECT_NEAR(A.B, Top.B, C.Tolerance);
        EXPECT_NEAR(B.R, Bottom.R, C.Tolerance);
        EXPECT_NEAR(B.G, Bottom.G, C.Tolerance);
        EXPECT_NEAR(B.B, Bottom.B, C.Tolerance);
    }
}

// Pictures that cannot be loaded answer false and leave an empty picture:
// other formats, cut files, lying headers and bytes that are no picture.
TEST_F(PicturesTest, RefusesWhatItCannotLoadWhole) {
    Make("PNG", "RGB", 20, 10, "a.png");
    Make("JPEG", "RGB", 64, 64, "whole.jpg");
    Make("BMP", "RGB", 20, 10, "whole.bmp");
    const std::string Jpeg = ReadAll(Os("whole.jpg")), Bmp = ReadAll(Os("whole.bmp"));
    Temp.AddFile("cut.jpg", Jpeg.substr(0, Jpeg.size() / 2));
    Temp.AddFile("cut.bmp", Bmp.substr(0, Bmp.size() - 7));
    Temp.AddFile("text.jpg", "this is no picture at all");
    Temp.AddFile("text.bmp", "BM this is no picture at all, only text that starts like one");
    Temp.AddFile("empty.jpg", "");
    // A PNG named as JPEG is read by the extension's format and refused.
    Temp.AddFile("png.jpg", ReadAll(Os("a.png")));
    std::string Rle = Bmp;
    Rle[30] = 1;  // BI_RLE8
    Temp.AddFile("rle.bmp", Rle);
    for (const char* Name :
         {"a.png", "cut.jpg", "cut.bmp", "text.jpg", "text.bmp", "empty.jpg", "png.jpg", "rle.bmp", "missing.jpg"}) {
        SCOPED_TRACE(Name);
        TPicture P;
        P.Width = 5;
        EXPECT_FALSE(LoadPictureFile(Inside(Name), true, P));
        EXPECT_EQ(P.Width, 0);
        EXPECT_TRUE(P.RGB.empty());
    }
    TPicture P;
    EXPECT_TRUE(LoadPictureFile(Inside("whole.jpg"), true, P));
    EXPECT_TRUE(LoadPictureFile(Inside("whole.bmp"), true, P));
}

// Whole pictures just above the cap (7000 x 6000, 42 million pixels) are not
// loaded: a 1-bit BMP of 5 MB and a JPEG of one colour would otherwise take
// 126 MB each.
TEST_F(PicturesTest, PixelCapRefusesWholePicturesAboveIt) {
    static_assert(7000 * 6000 > MaxPicturePixels);
    Make("BMP", "1", 7000, 6000, "big.bmp");
    Make("JPEG", "L", 7000, 6000, "big.jpg");
    for (const char* Name : {"big.bmp", "big.jpg"}) {
        TPicture P;
        EXPECT_FALSE(LoadPictureFile(Inside(Name), true, P)) << Name;
        EXPECT_TRUE(P.RGB.empty());
    }
}

// A small file that declares more pixels than the cap is refused before any
// pixel memory is taken (without the cap a 60000 x 60000 JPEG asks for
// 10 GB and is decoded for minutes).
TEST_F(PicturesTest, PixelCapRefusesHugeDeclaredPictures) {
    Make("JPEG", "RGB", 16, 16, "small.jpg");
    Make("BMP", "RGB", 16, 16, "small.bmp");
    std::string Jpeg = ReadAll(Os("small.jpg"));
    // The frame header: FF C0, length, precision, then height and width.
    const size_t Sof = Jpeg.find("\xFF\xC0");
    ASSERT_NE(Sof, std::string::npos);
    auto SetJpegSize = [&](std::string J, int W, int H) {
        J[Sof + 5] = static_cast<char>(H >> 8), J[Sof + 6] = static_cast<char>(H & 0xFF);
        J[Sof + 7] = static_cast<char>(W >> 8), J[Sof + 8] = static_cast<char>(W & 0xFF);
        return J;
    };
    TPicture P;
    EXPECT_FALSE(LoadPicture(SetJpegSize(Jpeg, 60000, 60000), TPictureFormat::JPEG, P));
    EXPECT_TRUE(P.RGB.empty());
    // Declared larger than its data, but inside the cap: a truncated stream.
    EXPECT_FALSE(LoadPicture(SetJpegSize(Jpeg, 2000, 2000), TPictureFormat::JPEG, P));

    std::string Bmp = ReadAll(Os("small.bmp"));
    auto SetBmpSize = [&](std::string B, int32_t W, int32_t H) {
        for (int i = 0; i < 4; ++i) B[18 + i] = static_cast<char>((W >> (8 * i)) & 0xFF);
        for (int i = 0; i < 4; ++i) B[22 + i] = static_cast<char>((H >> (8 * i)) & 0xFF);
        return B;
    };
    EXPECT_FALSE(LoadPicture(SetBmpSize(Bmp, 60000, 60000), TPictureFormat::BMP, P));
    EXPECT_FALSE(LoadPicture(SetBmpSize(Bmp, 0x7FFFFFFF, -0x7FFFFFFF), TPictureFormat::BMP, P));
    // Width x height inside the cap, the rows missing: refused by size.
    EXPECT_FALSE(LoadPicture(SetBmpSize(Bmp, 16, 17), TPictureFormat::BMP, P));
    EXPECT_TRUE(LoadPicture(SetBmpSize(Bmp, 16, -16), TPictureFormat::BMP, P));
    EXPECT_EQ(P.Height, 16);
}

// Our JPEG writer's output is a JPEG of the picture's size for PIL, written
// with the quality asked for; the default is libjpeg's own, 75.
TEST_F(PicturesTest, EncodedJpegReadsBackWithItsSizeAndQuality) {
    TPicture P;
    P.Width = 33;
    P.Height = 17;
    P.RGB.resize(33 * 17 * 3);
    for (size_t i = 0; i < P.RGB.size(); ++i) P.RGB[i] = static_cast<uint8_t>(i * 7);
    for (int32_t Quality : {DefaultJPEGQuality, 40, 95}) {
        SCOPED_TRACE(Quality);
        std::string Out;
        ASSERT_TRUE(EncodeJPEG(P, Quality, Out));
        const std::string Name = "q" + std::to_string(Quality) + ".jpg";
        Temp.AddFile(Name, Out);
        EXPECT_EQ(Peer({"info", Os(Name)}), "JPEG 33 17");
        EXPECT_EQ(Peer({"quality", Os(Name), std::to_string(Quality)}), "same");
        TPicture Back;
        ASSERT_TRUE(LoadPicture(Out, TPictureFormat::JPEG, Back));
        EXPECT_EQ(Back.Width, 33);
        EXPECT_EQ(Back.Height, 17);
    }
    EXPECT_EQ(DefaultJPEGQuality, 75);
    std::string Out = "old";
    EXPECT_FALSE(EncodeJPEG(TPicture(), 75, Out));
    EXPECT_TRUE(Out.empty());
}

// Stretching takes each target pixel from the source pixel its position
// falls on, shrinking and growing alike.
TEST_F(PicturesTest, StretchTakesTheNearestSourcePixel) {
    TPicture S;
    S.Width = 4;
    S.Height = 2;
    for (int i = 0; i < 8; ++i) S.RGB.insert(S.RGB.end(), {static_cast<uint8_t>(i), 0, 0});
    struct Case {
        int32_t W, H;
        std::vector<int> Reds;  // row by row
    };
    const Case Cases[] = {
        {2, 1, {0, 2}},
        {4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
        {8, 1, {0, 0, 1, 1, 2, 2, 3, 3}},
        {3, 4, {0, 1, 2, 0, 1, 2, 4, 5, 6, 4, 5, 6}},
        {0, -2, {0}},
    };
    for (const Case& C : Cases) {
        const TPicture T = StretchPicture(S, C.W, C.H);
        std::vector<int> Reds;
        for (size_t i = 0; i < T.RGB.size(); i += 3) Reds.push_back(T.RGB[i]);
        EXPECT_EQ(Reds, C.Reds) << C.W << "x" << C.H;
    }
}

TEST(PictureFormat, IsPickedByTheExtension) {
    const std::pair<const char*, TPictureFormat> Cases[] = {
        {"a.jpg", TPictureFormat::JPEG},      {"b.JPEG", TPictureFormat::JPEG},
        {"c\\d.Jpe", TPictureFormat::JPEG},  {"x.jfif", TPictureFormat::JPEG},
        {"e.bmp", TPictureFormat::BMP},       {"f.DIB", TPictureFormat::BMP},
        {"g.png", TPictureFormat::Unknown},   {"h.gif", TPictureFormat::Unknown},
        {"jpg", TPictureFormat::Unknown},     {"dir.jpg\\file", TPictureFormat::Unknown},
        {"file.tmp", TPictureFormat::Unknown}, {"", TPictureFormat::Unknown},
    };
    for (const auto& [Name, Format] : Cases) EXPECT_EQ(PictureFormatOfName(Name), Format) << Name;
}

}  // namespace
}  // namespace corvane
