#include "accounts/OneTimePassword.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/SysUtils.h"

namespace corvane {
namespace {

struct TSKeyVector {
    const char* PassPhrase;
    const char* Seed;
    int32_t Count;
    const char* Hex;    // as printed in RFC 2289, blanks between groups
    const char* Words;
};

// RFC 2289 Appendix C, MD5 encodings.
constexpr TSKeyVector RFC2289MD5[] = {
    {"This is a test.", "TeSt", 0, "9E87 6134 D904 99DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {"This is a test.", "TeSt", 1, "7965 E054 36F5 029F", "EASE OIL FUM CURE AWRY AVIS"},
    {"This is a test.", "TeSt", 99, "50FE 1962 C496 5880", "BAIL TUFT BITS GANG CHEF THY"},
    {"AbCdEfGhIjK", "alpha1", 0, "8706 6DD9 644B F206", "FULL PEW DOWN ONCE MORT ARC"},
    {"AbCdEfGhIjK", "alpha1", 1, "7CD3 4C10 40AD D14B", "FACT HOOF AT FIST SITE KENT"},
    {"AbCdEfGhIjK", "alpha1", 99, "5AA3 7A81 F212 146C", "BODE HOP JAKE STOW JUT RAP"},
    {"OTP's are good", "correct", 0, "F205 7539 43DE 4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {"OTP's are good", "correct", 1, "DDCD AC95 6F23 4937", "SKIM CULT LOB SLAM POE HOWL"},
    {"OTP's are good", "correct", 99, "B203 E28F A525 BE47", "LONG IVY JULY AJAR BOND LEE"},
};

std::string WithoutBlanks(std::string_view Text) {
    std::string result;
    for (char c : Text)
        if (c != ' ') result += c;
    return result;
}

TEST(OneTimePassword, EveryMD5VectorOfTheStandardVerifiesInHexAndSixWordForm) {
    for (const TSKeyVector& v : RFC2289MD5) {
        SCOPED_TRACE(std::string(v.PassPhrase) + " / " + v.Seed + " / " + std::to_string(v.Count));
        const std::string hex = WithoutBlanks(v.Hex);
        EXPECT_TRUE(VerifySKeyResponse(hex, v.PassPhrase, v.Seed, v.Count));
        EXPECT_TRUE(VerifySKeyResponse(LowerCase(hex), v.PassPhrase, v.Seed, v.Count));
        EXPECT_TRUE(VerifySKeyResponse(v.Words, v.PassPhrase, v.Seed, v.Count));
        EXPECT_TRUE(VerifySKeyResponse(LowerCase(v.Words), v.PassPhrase, v.Seed, v.Count));
        EXPECT_EQ(SKeySixWords(SKeyOneTimePassword(v.PassPhrase, v.Seed, v.Count)), v.Words);
        // The hex form with its blanks is read as words, and refused.
        EXPECT_FALSE(VerifySKeyResponse(v.Hex, v.PassPhrase, v.Seed, v.Count));
        // Another count, or the pass phrase in another case, gives another value.
        EXPECT_FALSE(VerifySKeyResponse(hex, v.PassPhrase, v.Seed, v.Count + 1));
        EXPECT_FALSE(VerifySKeyResponse(v.Words, UpperCase(v.PassPhrase), v.Seed, v.Count));
        // The seed's case does not count.
        EXPECT_TRUE(VerifySKeyResponse(v.Words, v.PassPhrase, UpperCase(v.Seed), v.Count));
    }
}

TEST(OneTimePassword, WordFormToleratesRunsOfBlanksButNotWrongChecksumBitsAlone) {
    const TSKeyVector& v = RFC2289MD5[0];
    EXPECT_TRUE(VerifySKeyResponse("  INCH   SEA ANNE  LONG AHEM   TOUR ", v.PassPhrase, v.Seed, v.Count));
    // Only the sixth word's two checksum bits differ: TOUR has position 1908
    // and TOUT, TOWN and TRAG follow it; TRAM, at 1912, changes value bits.
    EXPECT_TRUE(VerifySKeyResponse("INCH SEA ANNE LONG AHEM TOWN", v.PassPhrase, v.Seed, v.Count));
    // A word that changes the value's own bits is refused.
    EXPECT_FALSE(VerifySKeyResponse("INCH SEA ANNE LONG AHEM TRAM", v.PassPhrase, v.Seed, v.Count));
}

TEST(OneTimePassword, HexFormTakesALeadingSignAsTheDigitZero) {
    // Count 0 of "This is a test." seeded "TeSt" starts with 9; find the
    // value starting with digit 0 among the first counts of another phrase.
    for (int32_t count = 0; count < 200; ++count) {
        const std::string value = SKeyOneTimePassword("sign test", "seed", count);
        if ((static_cast<uint8_t>(value[0]) >> 4) != 0) continue;
        std::string hex;
        for (char c : value) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[static_cast<uint8_t>(c) >> 4];
            hex += digits[static_cast<uint8_t>(c) & 15];
        }
        EXPECT_TRUE(VerifySKeyResponse(hex, "sign test", "seed", count));
        EXPECT_TRUE(VerifySKeyResponse("+" + hex.substr(1), "sign test", "seed", count));
        EXPECT_TRUE(VerifySKeyResponse("-" + hex.substr(1), "sign test", "seed", count));
        EXPECT_FALSE(VerifySKeyResponse("x" + hex.substr(1), "sign test", "seed", count));
        return;
    }
    FAIL() << "no value starting with digit 0 among 200 counts";
}

// For count 263 of "This is a test." seeded "TeSt" the sixth word carries no
// value bits (ABE, position 1: only checksum bits), so a reader that took a
// missing or unknown word as position 0 accepted answers without it.
TEST(OneTimePassword, ShortOrUnknownWordResponsesAreRefusedEvenWhenTheirBitsWouldMatch) {
    const char* phrase = "This is a test.";
    ASSERT_EQ(SKeySixWords(SKeyOneTimePassword(phrase, "TeSt", 263)), "MIND WALE HEEL HEAR LUCY ABE");
    EXPECT_TRUE(VerifySKeyResponse("MIND WALE HEEL HEAR LUCY ABE", phrase, "TeSt", 263));
    EXPECT_TRUE(VerifySKeyResponse("MIND WALE HEEL HEAR LUCY A", phrase, "TeSt", 263));
    const char* refused[] = {
        "MIND WALE HEEL HEAR LUCY",           // five words
        "MIND WALE HEEL HEAR LUCY XYZZY",     // a word outside the dictionary
        "MIND WALE HEEL HEAR LUCY ZZZ",       // three letters, not a word
        "MIND WALE HEEL HEAR LUCY \x01",      // a control byte
        "",
        "                ",                   // sixteen blanks: neither form
    };
    for (const char* response : refused) {
        SCOPED_TRACE(response);
        EXPECT_FALSE(VerifySKeyResponse(response, phrase, "TeSt", 263));
    }
    // Words after the sixth are not read.
    EXPECT_TRUE(VerifySKeyResponse("MIND WALE HEEL HEAR LUCY ABE EXTRA", phrase, "TeSt", 263));
}

TEST(OneTimePassword, SixWordsOfAValueNotEightBytesLongIsEmpty) {
    EXPECT_EQ(SKeySixWords(""), "");
    EXPECT_EQ(SKeySixWords(std::string(9, 'x')), "");
}

} // namespace
} // namespace corvane
