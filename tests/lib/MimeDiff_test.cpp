// Differential test of the MIME model against GMime: each message of a small
// corpus of real-world shapes is parsed by both, and the part trees must
// agree on shape, content types, transfer encodings, decoded file names,
// decoded bodies, preambles and epilogues.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gmime/gmime.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/Base64.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/MimeMessage.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "support/TempFolder.h"

using namespace corvane;

namespace {

// One part as both sides see it, in depth-first order.
struct TPartView {
    // The root is "1" and children count from 1, so the root's second child is "1.2".
    std::string Path;
    std::string Type;
    std::string Encoding;
    std::string FileName;
    std::string Body;  // decoded, leaf parts only
    std::string Preamble, Epilogue;

    bool operator==(const TPartView&) const = default;
};

// The test framework prints mismatches through this. Only the first 40 body bytes appear, so two
// parts may print alike and still differ further on.
std::ostream& operator<<(std::ostream& os, const TPartView& p) {
    return os << p.Path << " [" << p.Type << "] cte=" << p.Encoding << " file=" << p.FileName << " body=" << p.Body.size()
              << "B:" << p.Body.substr(0, 40) << " pre=" << p.Preamble << " epi=" << p.Epilogue;
}

// Line ends at the very end of a text differ in where each side puts the
// break before a boundary; they carry no content.
std::string TrimEnd(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

std::string Lower(std::string_view s) {
    return LowerCase(Trim(s));
}

// ---- Our side ----

void Walk(const TMimeBlock& b, const std::string& path, std::vector<TPartView>& out) {
    TPartView v;
    v.Path = path;
    v.Type = Lower(b.ContentType());
    if (v.Type.empty()) v.Type = "text/plain";
    v.Encoding = Lower(b.ContentTransferEncoding());
    // The filename of Content-Disposition wins and the name of Content-Type is only the fallback.
    // The choice is made on the raw values and decoded afterwards.
    std::string name = GetHeaderParam("filename", b.Header().GetS("Content-Disposition: "));
    if (name.empty()) name = GetHeaderParam("name", b.ContentTypeFull());
    v.FileName = DecodeHeaderText(name);
    const std::vector<TMimeBlock*> parts = b.Parts();
    // A multipart without a boundary falls through and is compared as a leaf. One with a boundary
    // is added before its children, which gives the same depth-first order as GWalk.
    if (b.MultiPart() && !b.Boundary().empty()) {
        if (const TMimeData* p = b.Preamble()) v.Preamble = TrimEnd(p->Value());
        if (const TMimeData* e = b.Epilogue()) v.Epilogue = TrimEnd(e->Value());
        out.push_back(v);
        for (size_t i = 0; i < parts.size(); ++i) Walk(*parts[i], path + "." + std::to_string(i + 1), out);
        return;
    }
    std::string raw;
    // Starts at 1, so item 0 never enters the body, and only items that hold data are joined.
    // Encodings other than the two below leave the text as it is.
    for (size_t i = 1; i < b.Items().size(); ++i)
        if (const auto* d = dynamic_cast<const TMimeData*>(b.Items()[i].get())) raw += d->Value();
    if (v.Encoding == "base64") v.Body = Base64Decode(raw);
    else if (v.Encoding == "quoted-printable") v.Body = DecodeQuotedPrintable(raw);
    else v.Body = raw;
    v.Body = TrimEnd(v.Body);
    out.push_back(v);
}

// The mail is itself walked as a block, so the message is the root part. The views hold copies of
// the text and outlive the mail.
std::vector<TPartView> OurView(const std::string& file) {
    TMail mail;
    mail.LoadEmail(file);
    std::vector<TPartView> out;
    Walk(mail, "1", out);
    return out;
}

// ---- GMime's side ----

std::string Text(const char* s) {
    // GMime returns null for a header or name that is absent, and building a std::string from null
    // is undefined.
    return s ? std::string(s) : std::string();
}

void GWalk(GMimeObject* obj, const std::string& path, std::vector<TPartView>& out) {
    TPartView v;
    v.Path = path;
    // This string is allocated for the caller, so it is copied and then freed; the header and file
    // name pointers used below stay GMime's and must not be freed.
    char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj));
    v.Type = Lower(Text(type));
    g_free(type);
    v.Encoding = Lower(Text(g_mime_object_get_header(obj, "Content-Transfer-Encoding")));
    if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        v.Preamble = TrimEnd(Text(g_mime_multipart_get_prologue(mp)));
        v.Epilogue = TrimEnd(Text(g_mime_multipart_get_epilogue(mp)));
        out.push_back(v);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
            GWalk(g_mime_multipart_get_part(mp, i), path + "." + std::to_string(i + 1), out);
        return;
    }
    // Objects that are neither multipart nor GMimePart, such as an embedded message, are listed
    // without a file name or body.
    if (GMIME_IS_PART(obj)) {
        GMimePart* part = GMIME_PART(obj);
        v.FileName = Text(g_mime_part_get_filename(part));
        if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
            // Writing the wrapper to a stream decodes the transfer encoding. The byte array
            // belongs to the memory stream, so the bytes are copied before the stream is released.
            GMimeStream* mem = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(content, mem);
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
            v.Body = TrimEnd(std::string(reinterpret_cast<const char*>(bytes->data), bytes->len));
            g_object_unref(mem);
        }
    }
    out.push_back(v);
}

std::vector<TPartView> GMimeView(const std::string& file) {
    // The static initialiser runs g_mime_init once, at the first call, however many messages
    // follow.
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    std::vector<TPartView> out;
    GMimeStream* stream = g_mime_stream_fs_open(file.c_str(), O_RDONLY, 0644, nullptr);
    // A file that cannot be opened gives an empty list, as does one that yields no message, so a
    // test has to check for that before it trusts a comparison.
    if (!stream) return out;
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        GWalk(g_mime_message_get_mime_part(message), "1", out);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

class MimeDiff : public ::testing::TestWithParam<std::string> {};

std::vector<std::string> Corpus() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(CORVANE_TEST_DATA "/mime"))
        if (e.path().extension() == ".eml") names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting keeps the order of the tests stable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_P(MimeDiff, PartTreeMatchesGMime) {
    const std::string file = std::string(CORVANE_TEST_DATA "/mime/") + GetParam();
    const std::vector<TPartView> theirs = GMimeView(file);
    ASSERT_FALSE(theirs.empty()) << "GMime could not read " << file;
    const std::vector<TPartView> ours = OurView(file);
    // Asserted rather than expected, because the loop indexes both lists with the same i.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "part " << i;
}

// What the model saves after a change reads the same in GMime, the new part
// included.
TEST_P(MimeDiff, SavedMessageReadsTheSameInGMime) {
    corvane::testing::TTempFolder dir;
    const std::string file = std::string(CORVANE_TEST_DATA "/mime/") + GetParam();
    const std::string footer = dir.AddFile("footer.txt", "-- \r\nSent with care.\r\n");
    std::vector<TPartView> expected = GMimeView(file);
    ASSERT_FALSE(expected.empty());
    {
        // same.eml is saved before any change and must keep the tree as it was; changed.eml is
        // saved from the same object after the wrapping and the footer, so the first save must not
        // disturb the model.
        TMail mail;
        mail.LoadEmail(file);
        mail.SaveEmail(dir.Path() + "/same.eml");
        mail.SwitchToMultipartMixed();
        mail.InsertFooter(footer, "");
        mail.SaveEmail(dir.Path() + "/changed.eml");
    }
    EXPECT_EQ(GMimeView(dir.Path() + "/same.eml"), expected);
    const std::vector<TPartView> changed = GMimeView(dir.Path() + "/changed.eml");
    // A message that is not multipart/mixed yet goes one level down under a
    // new multipart/mixed; the footer follows as multipart/alternative >
    // text/plain.
    const bool wrapped = expected[0].Type != "multipart/mixed";
    const size_t shift = wrapped ? 1 : 0;
    // For a plain one-part message this is 1 + 1 + 2 = 4: the new multipart/mixed, the old part
    // and the two rows of the footer.
    ASSERT_EQ(changed.size(), expected.size() + shift + 2);
    EXPECT_EQ(changed[0].Type, "multipart/mixed");
    // A multipart may only carry an identity encoding.
    if (wrapped) {
        EXPECT_TRUE(changed[0].Encoding.empty() || changed[0].Encoding == "7bit" || changed[0].Encoding == "8bit" ||
                    changed[0].Encoding == "binary")
            << changed[0].Encoding;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        TPartView old = expected[i];
        // Puts "1.1" in place of the leading "1": the old root becomes "1.1" and its child "1.2"
        // becomes "1.1.2".
        if (wrapped) old.Path = "1.1" + old.Path.substr(1);
        EXPECT_EQ(changed[i + shift], old) << "part " << i;
    }
    EXPECT_EQ(changed[expected.size() + shift].Type, "multipart/alternative");
    EXPECT_EQ(changed[expected.size() + shift + 1].Type, "text/plain");
    EXPECT_EQ(changed[expected.size() + shift + 1].Encoding, "quoted-printable");
    EXPECT_EQ(changed[expected.size() + shift + 1].Body, "-- \r\nSent with care.");
}

// The part header reader names each leaf part as GMime does, whatever the
// order of its fields.
TEST_P(MimeDiff, PartHeaderNamesMatchGMime) {
    corvane::testing::TTempFolder dir;
    const std::string file = std::string(CORVANE_TEST_DATA "/mime/") + GetParam();
    const std::vector<TPartView> theirs = GMimeView(file);
    std::vector<std::string> ours;
    TMail mail;
    mail.LoadEmail(file);
    std::vector<const TMimeBlock*> stack{&mail};
    while (!stack.empty()) {
        const TMimeBlock* b = stack.back();
        stack.pop_back();
        const std::vector<TMimeBlock*> parts = b->Parts();
        if (b->MultiPart() && !b->Boundary().empty()) {
            // A multipart gets an empty name so that index i means the same part on both sides;
            // GWalk leaves FileName empty there too.
            ours.emplace_back();
            // Pushing the children in reverse makes the first one come off the stack first, which
            // keeps the depth-first order of GWalk without recursion.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(*it);
            continue;
        }
        std::string header;
        // Rebuilds the header text from the model's fields in their stored order. Nothing is
        // written between key and value, so the key has to bring its own colon and space.
        for (const auto& item : b->Header().Items())
            if (const auto* f = dynamic_cast<const TAssocAnsiStringItem*>(item.get()))
                header += item->Key() + f->Value() + "\r\n";
        const std::string name = dir.AddFile("part.txt", header + "\r\n");
        TTextFile t;
        AssignFile(t, name, false);
        Reset(t);
        ASSERT_EQ(IOResult(), 0);
        TPartHeader h;
        ReadPartHeader(t, "", false, h);
        CloseFile(t);
        ours.push_back(DecodeHeaderText(h.Name));
    }
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i].FileName) << "part " << i;
}

INSTANTIATE_TEST_SUITE_P(Corpus, MimeDiff, ::testing::ValuesIn(Corpus()), [](const auto& info) {
    std::string n = info.param;
    // Test names may hold only letters, digits and underscores, so a-b.eml becomes a_b_eml, and
    // file names that differ only in other characters would collide. The cast is needed because
    // isalnum is undefined for negative values other than EOF.
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});
