// DKIM signing: the canonical forms of header fields and bodies, the key
// file, signatures that python3-dkim and libopendkim accept for every
// canonicalisation and digest they know, the h= list, and what
// SignQueuedMessage signs and what it leaves alone.
#include "mail/DomainKeys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

const std::string Data = CORVANE_TEST_DATA;

std::string ReadData(const std::string& Name) {
    std::ifstream in(Data + "/" + Name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The key on one line, as domainkey.dat holds it: the Base64 between the
// PEM markers.
std::string KeyLine(int Bits) {
    std::string pem = ReadData("dkim_" + std::to_string(Bits) + ".pem"), line;
    const size_t begin = pem.find('\n') + 1, end = pem.find("-----END");
    for (char c : pem.substr(begin, end - begin))
        if (c != '\n' && c != '\r') line += c;
    return line;
}

std::string OsPath(std::string Inside) {
    for (char& c : Inside)
        if (c == '\\') c = '/';
    return Inside;
}

// The value of tag Name of the first DKIM-Signature field of Text.
std::string SignatureTag(const std::string& Text, const std::string& Name) {
    const std::string field = Text.substr(0, Text.find("\r\n", Text.find("b=")));
    for (size_t p = field.find(Name + "="); p != std::string::npos; p = field.find(Name + "=", p + 1)) {
        if (p != field.find(':') + 2 && field[p - 1] != ' ') continue;
        const size_t v = p + Name.size() + 1;
        return field.substr(v, field.find(';', v) == std::string::npos ? std::string::npos : field.find(';', v) - v);
    }
    return "<none>";
}

TEST(DomainKeys, CanonicalHeaderFields) {
    const struct {
        TCanonMethod Method;
        const char *Field, *Expected;
    } cases[] = {
        {cmRelaxed, "Subject :  Hello   World  \r\n", "subject:Hello World\r\n"},
        {cmRelaxed, "SUBJECT:\ta\r\n\tb  c \t\r\n", "subject:a b c\r\n"},
        {cmRelaxed, "X-Empty:   \r\n", "x-empty:\r\n"},
        {cmSimple, "Subject :  Hello   World  \r\n", "Subject :  Hello   World  \r\n"},
        {cmSimpleHTTP, "Subject: a\r\n b\r\n", "Subject: a\r\n b\r\n"},
        {cmNoFws, "Subject : Hello\tWorld \r\n", "Subject:HelloWorld\r\n"},
        {cmNoFws, "Subject: a\r\n b\r\n c\r\n", "Subject:abc\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(CanonMethodName(c.Method)) + " " + c.Field);
        EXPECT_EQ(CanonicalHeaderField(c.Field, c.Method), c.Expected);
    }
}

TEST(DomainKeys, CanonicalBodies) {
    const struct {
        TCanonMethod Method;
        bool Undo;
        const char *Body, *Expected;
    } cases[] = {
        {cmRelaxed, false, "a  b\t c  \r\n\r\n \r\n\t\r\n", "a b c\r\n"},
        {cmRelaxed, false, "", ""},
        {cmRelaxed, false, "\r\n\r\n", ""},
        {cmRelaxed, false, "x\r\n\r\ny", "x\r\n\r\ny\r\n"},
        {cmSimple, false, "x\r\n\r\n\r\n\r\n", "x\r\n"},
        {cmSimple, false, "x \r\n \r\n", "x \r\n \r\n"},
        {cmSimple, false, "", "\r\n"},
        {cmSimple, false, "\r\n\r\n\r\n", "\r\n"},
        {cmSimple, false, "lf only\nnext\n", "lf only\r\nnext\r\n"},
        {cmSimpleHTTP, false, "a\r\n\r\n", "a\r\n"},
        {cmNoFws, false, "a b\tc \r\n \r\n", "abc\r\n"},
        // Dot-stuffing undone: the queued line "..x" is sent as ".x".
        {cmSimple, true, "..x\r\n.y\r\nz.\r\n", ".x\r\ny\r\nz.\r\n"},
        {cmSimple, false, "..x\r\n", "..x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(CanonMethodName(c.Method)) + " " + c.Body);
        EXPECT_EQ(CanonicalBody(c.Body, c.Method, c.Undo), c.Expected);
    }
}

TEST(DomainKeys, KeyFileLines) {
    TDomainKey k;
    ASSERT_TRUE(ParseDomainKey("1\r\nsel\r\n\r\n1\r\nKEYTEXT\r\n", k));
    EXPECT_TRUE(k.Active);
    EXPECT_EQ(k.Selector, "sel");
    EXPECT_EQ(k.Domain, "");
    EXPECT_EQ(k.Method, cmSimple);
    EXPECT_EQ(k.PrivateKey, "KEYTEXT");
    ASSERT_TRUE(ParseDomainKey("0\nsel\nsign.example\n3\nK", k));
    EXPECT_FALSE(k.Active);
    EXPECT_EQ(k.Domain, "sign.example");
    EXPECT_EQ(k.Method, cmSimpleHTTP);
    for (const char* bad : {"", "1\nsel\n\n0\n", "1\nsel\n\n4\nK", "1\nsel\n\nx\nK", "1\nsel\n\n\nK"})
        EXPECT_FALSE(ParseDomainKey(bad, k)) << bad;
}

class DomainKeysTest : public testing::MailDeliveryTest {
protected:
    // Signs the file Name; the signed copy's OS path or empty.
    std::string Sign(const std::string& Name, TCanonMethod Method, int32_t Algorithm, int Bits = 2048,
                     const std::string& Headers = {}, bool Undo = false) {
        const std::string copy =
            DKIMSignFile(I(Name), "sel", "example.com", Method, Algorithm, KeyLine(Bits), Headers, Undo);
        return copy.empty() ? std::string() : OsPath(copy);
    }

    // The verdict of each peer on each file: "PASS" or why not.
    std::vector<std::string> PythonVerdicts(const std::vector<std::string>& Files, int Bits = 2048,
                                            const std::string& Domain = "example.com") {
        testing::TChildProcess py;
        std::vector<std::string> verdicts;
        if (!py.Start("/usr/bin/python3", {Data + "/dkim_peer.py", Data + "/dkim_" + std::to_string(Bits) + ".pub",
                                           "sel", Domain}))
            return {"python3 did not start"};
        for (const std::string& f : Files) {
            py.WriteLine(f);
            verdicts.push_back(py.ReadLine());
        }
        return verdicts;
    }
#ifdef CORVANE_DKIM_HARNESS
    std::vector<std::string> OpenDKIMVerdicts(const std::vector<std::string>& Files, int Bits = 2048) {
        Put("keys.txt", "sel._domainkey.example.com v=DKIM1; k=rsa; p=" +
                            ReadData("dkim_" + std::to_string(Bits) + ".pub") + "\n");
        testing::TChildProcess harness;
        std::vector<std::string> args = {P("keys.txt")};
        args.insert(args.end(), Files.begin(), Files.end());
        if (!harness.Start(CORVANE_DKIM_HARNESS, args)) return {"the harness did not start"};
        std::vector<std::string> verdicts;
        for (size_t i = 0; i < Files.size(); ++i) verdicts.push_back(harness.ReadLine());
        return verdicts;
    }
#endif
};

const char* const Plain = "From: Ann <ann@example.com>\r\nTo: bob@far.net\r\nSubject: Hello   there\r\n"
                          "Date: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <1@example.com>\r\n\r\n"
                          "Body line  with  blanks \r\n\r\nlast\r\n\r\n\r\n";

std::string ManyFroms() {
    std::string m;
    for (int i = 0; i < 1000; ++i) m += "From: f" + std::to_string(i) + "@example.com\r\n";
    return m + "To: x@far.net\r\n\r\nbody\r\n";
}

struct TMessageCase {
    const char* Name;
    std::string Text;
};

const std::vector<TMessageCase>& Messages() {
    static const std::vector<TMessageCase> cases = {
        {"plain", Plain},
        {"folded fields and case", "from: ann@example.com\r\nSUBJECT: a\r\n\tfolded   subject\r\nTo: b@far.net,\r\n "
                                   "c@far.net\r\nReply-To:r@example.com\r\n\r\nx\r\n"},
        {"no body", "From: ann@example.com\r\nTo: b@far.net\r\n\r\n"},
        {"no header end", "From: ann@example.com\r\nTo: b@far.net\r\nSubject: cut\r\n"},
        {"blank body lines", "From: ann@example.com\r\n\r\n \t\r\n\r\nx \t y\t\r\n  \r\n"},
    };
    return cases;
}

TEST_F(DomainKeysTest, PeersAcceptEverySignature) {
    const std::string missing = testing::PythonModuleMissing("dkim");
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::vector<std::string> files, names;
    int n = 0;
    for (const TMessageCase& m : Messages())
        for (TCanonMethod method : {cmRelaxed, cmSimple})
            for (int32_t algorithm : {dkRSASHA256, dkRSASHA1}) {
                const std::string name = "m" + std::to_string(n++) + ".eml";
                Put(name, m.Text);
                const std::string copy = Sign(name, method, algorithm);
                names.push_back(std::string(m.Name) + " " + CanonMethodName(method) + " " +
                                (algorithm == dkRSASHA1 ? "rsa-sha1" : "rsa-sha256"));
                ASSERT_FALSE(copy.empty()) << names.back();
                EXPECT_EQ(copy, P(name) + ".eml");
                files.push_back(copy);
            }
    const std::vector<std::string> python = PythonVerdicts(files);
    ASSERT_EQ(python.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(python[i], "PASS") << names[i];
#ifdef CORVANE_DKIM_HARNESS
    const std::vector<std::string> opendkim = OpenDKIMVerdicts(files);
    ASSERT_EQ(opendkim.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        // A file that never ends its header has no body, which hashes as
        // one CR LF with simple (RFC 6376 3.4.3, as python3-dkim takes it);
        // libopendkim hashes nothing there.
        if (names[i] == "no header end simple rsa-sha256" || names[i] == "no header end simple rsa-sha1") continue;
        EXPECT_EQ(opendkim[i], "PASS") << names[i];
    }
#else
    GTEST_SKIP() << "libopendkim is not installed";
#endif
}

TEST_F(DomainKeysTest, TheSignatureField) {
    Put("m.eml", Plain);
    const std::string copy = Sign("m.eml", cmRelaxed, dkRSASHA256);
    ASSERT_FALSE(copy.empty());
    const std::string t = Get("m.eml.eml");
    // One folded field on top, then the message unchanged.
    ASSERT_EQ(t.rfind("DKIM-Signature: a=rsa-sha256; t=", 0), 0u) << t;
    const size_t fieldEnd = t.find("\r\n", t.find("\r\n   b=") + 2);
    EXPECT_EQ(t.substr(fieldEnd + 2), Plain);
    EXPECT_EQ(SignatureTag(t, "c"), "relaxed/relaxed");
    EXPECT_EQ(SignatureTag(t, "s"), "sel");
    EXPECT_EQ(SignatureTag(t, "d"), "example.com");
    EXPECT_EQ(SignatureTag(t, "v"), "1");
    // Without Cc or References they are not listed.
    EXPECT_EQ(SignatureTag(t, "h"), "From:Subject:Date:Message-ID:To");
    EXPECT_EQ(std::stoll(SignatureTag(t, "x")) - std::stoll(SignatureTag(t, "t")), 7 * 86400);
    // b= holds the whole modulus length: 256 bytes, 344 Base64 characters.
    EXPECT_EQ(t.substr(t.find("\r\n   b=") + 7, fieldEnd - t.find("\r\n   b=") - 7).size(), 344u);
    // The source stays as it was.
    EXPECT_EQ(Get("m.eml"), Plain);
}

TEST_F(DomainKeysTest, HeaderListsTakeInstancesFromTheBottomUp) {
    const std::string missing = testing::PythonModuleMissing("dkim");
    if (!missing.empty()) GTEST_SKIP() << missing;
    Put("m.eml", "From: a@example.com\r\nfrom: b@example.com\r\nTo: c@far.net\r\n\r\nbody\r\n");
    // python3-dkim refuses a message whose From is signed while another
    // From field is not.
    const struct {
        const char *List, *Expected;
        bool Verified;
    } cases[] = {
        {"From", "From", false},
        {"From:FROM", "From:FROM", true},
        // A third From finds no instance left; an empty name finds nothing.
        {"From:From:From::To", "From:From:To", true},
        {" to : Cc", "to", true},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.List);
        const std::string copy = Sign("m.eml", cmSimple, dkRSASHA256, 2048, c.List);
        ASSERT_FALSE(copy.empty());
        const std::string t = Get("m.eml.eml");
        EXPECT_EQ(SignatureTag(t, "h"), c.Expected);
        Put(std::string("h") + std::to_string(files.size()) + ".eml", t);
        files.push_back(P("h" + std::to_string(files.size()) + ".eml"));
    }
    const std::vector<std::string> verdicts = PythonVerdicts(files);
    ASSERT_EQ(verdicts.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(verdicts[i] == "PASS", cases[i].Verified) << verdicts[i];
    // 1000 From fields: the list that names each once signs them all,
    // the last first.
    Put("many.eml", ManyFroms());
    std::string list;
    for (int i = 0; i < 1000; ++i) list += "From:";
    const std::string copy = Sign("many.eml", cmRelaxed, dkRSASHA256, 2048, list + "To");
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(PythonVerdicts({copy}), std::vector<std::string>{"PASS"});
    // The default list signs the last one only.
    ASSERT_FALSE(Sign("many.eml", cmRelaxed, dkRSASHA256).empty());
    EXPECT_EQ(SignatureTag(Get("many.eml.eml"), "h"), "From:To");
}

TEST_F(DomainKeysTest, WhatSignsNothing) {
    Put("m.eml", Plain);
    // No key, a key that is not one, a key without its private exponent.
    EXPECT_EQ(DKIMSignFile(I("m.eml"), "sel", "example.com", cmRelaxed, dkRSASHA256, "", "", false), "");
    EXPECT_EQ(DKIMSignFile(I("m.eml"), "sel", "example.com", cmRelaxed, dkRSASHA256, "bm90IGEga2V5", "", false), "");
    EXPECT_EQ(DKIMSignFile(I("m.eml"), "sel", "example.com", cmRelaxed, dkRSASHA256, KeyLine(2048).substr(0, 40),
                           "", false),
              "");
    EXPECT_EQ(DKIMSignFile(I("missing.eml"), "sel", "example.com", cmRelaxed, dkRSASHA256, KeyLine(2048), "", false),
              "");
    EXPECT_FALSE(Has("m.eml.eml"));
    // The signer itself keeps short keys and both digests.
    EXPECT_FALSE(Sign("m.eml", cmRelaxed, dkRSASHA1, 512).empty());
}

TEST_F(DomainKeysTest, AKeyWithItsPEMMarkersOnOneLine) {
    const std::string missing = testing::PythonModuleMissing("dkim");
    if (!missing.empty()) GTEST_SKIP() << missing;
    Put("m.eml", Plain);
    const std::string key = "-----BEGIN RSA PRIVATE KEY-----" + KeyLine(2048) + "-----END RSA PRIVATE KEY-----";
    const std::string copy = DKIMSignFile(I("m.eml"), "sel", "example.com", cmRelaxed, dkRSASHA256, key, "", false);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(PythonVerdicts({OsPath(copy)}), std::vector<std::string>{"PASS"});
}

// ---- SignQueuedMessage ----

class SignQueuedTest : public DomainKeysTest {
protected:
    void SetUp() override {
        DomainKeysTest::SetUp();
        KeyFile("example.com", "1\r\nsel\r\n\r\n0\r\n" + KeyLine(2048) + "\r\n");
    }
    void KeyFile(const std::string& Domain, const std::string& Text) { Put(Domain + "/domainkey.dat", Text); }
    // Signs the queued file q.tmp of Text for a local account's message;
    // the file's name afterwards.
    std::string SignQueued(const std::string& Text, bool LocalUser = true, bool Auth = false, bool LocalIP = false) {
        Put("q.tmp", Text);
        TSMTPConnection conn;
        conn.Public.IsLocalUser = LocalUser;
        conn.Public.Auth = Auth;
        conn.Public.IsLocalIP = LocalIP;
        std::string name = I("q.tmp");
        const bool signedNow = SignQueuedMessage(conn, name);
        EXPECT_EQ(signedNow, name != I("q.tmp"));
        return name;
    }
};

TEST_F(SignQueuedTest, OnlyMailThisServerVouchesForIsSigned) {
    const struct {
        bool LocalUser, Auth, LocalIP, Signed;
    } cases[] = {{true, false, false, true},
                 {false, true, false, true},
                 {false, false, true, true},
                 {false, false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.LocalUser) + std::to_string(c.Auth) + std::to_string(c.LocalIP));
        const std::string name = SignQueued(Plain, c.LocalUser, c.Auth, c.LocalIP);
        EXPECT_EQ(name != I("q.tmp"), c.Signed);
        if (c.Signed) {
            EXPECT_EQ(name, I("q.tmp.tmp"));
            EXPECT_FALSE(Has("q.tmp"));
            EXPECT_EQ(SignatureTag(Get("q.tmp.tmp"), "a"), "rsa-sha256");
            std::filesystem::remove(P("q.tmp.tmp"));
        } else {
            EXPECT_EQ(Get("q.tmp"), Plain);
        }
    }
}

TEST_F(SignQueuedTest, TheSenderDomainChoosesTheKey) {
    KeyFile("other.org", "1\r\nsel2\r\nsign.example\r\n1\r\n" + KeyLine(2048) + "\r\n");
    const struct {
        const char* Name;
        std::string Text;
        const char *Selector, *Domain;
    } cases[] = {
        {"From", Plain, "sel", "example.com"},
        {"Sender before From", "Sender: s@Other.ORG\r\nFrom: ann@example.com\r\n\r\nx\r\n", "sel2", "sign.example"},
        {"foreign Sender", "Sender: s@far.net\r\nFrom: ann@example.com\r\n\r\nx\r\n", nullptr, nullptr},
        {"foreign From", "From: s@far.net\r\n\r\nx\r\n", nullptr, nullptr},
        {"no sender", "To: ann@example.com\r\n\r\nx\r\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string name = SignQueued(c.Text);
        if (!c.Selector) {
            EXPECT_EQ(name, I("q.tmp"));
            EXPECT_EQ(Get("q.tmp"), c.Text);
            continue;
        }
        const std::string t = Get("q.tmp.tmp");
        EXPECT_EQ(SignatureTag(t, "s"), c.Selector);
        EXPECT_EQ(SignatureTag(t, "d"), c.Domain);
        std::filesystem::remove(P("q.tmp.tmp"));
    }
}

TEST_F(SignQueuedTest, AnAliasGroupSignsWithItsPrimaryDomain) {
    // example.com is the primary of a group with member.com.
    InstallDomains({"example.com", "other.org", "member.com"}, {}, {{0, 2}});
    const std::string fromMember = "From: ann@member.com\r\nTo: b@far.net\r\n\r\nx\r\n";
    ASSERT_EQ(SignQueued(fromMember), I("q.tmp.tmp"));
    EXPECT_EQ(SignatureTag(Get("q.tmp.tmp"), "d"), "example.com");
    std::filesystem::remove(P("q.tmp.tmp"));
    // A signing domain named in the key file wins.
    KeyFile("example.com", "1\r\nsel\r\nsign.example\r\n0\r\n" + KeyLine(2048) + "\r\n");
    ASSERT_EQ(SignQueued(fromMember), I("q.tmp.tmp"));
    EXPECT_EQ(SignatureTag(Get("q.tmp.tmp"), "d"), "sign.example");
}

TEST_F(SignQueuedTest, BrokenKeyFilesSignNothing) {
    const struct {
        const char* Name;
        std::string Text, Logged;
    } cases[] = {
        {"inactive", "0\r\nsel\r\n\r\n0\r\n" + KeyLine(2048) + "\r\n", ""},
        {"four lines", "1\r\nsel\r\n\r\n0\r\n", ""},
        {"empty selector", "1\r\n\r\n\r\n0\r\n" + KeyLine(2048) + "\r\n", "has no selector or no key"},
        {"empty key", "1\r\nsel\r\n\r\n0\r\n\r\n", "has no selector or no key"},
        {"broken key", "1\r\nsel\r\n\r\n0\r\nnot a key at all\r\n", "cannot be read"},
        {"cut key", "1\r\nsel\r\n\r\n0\r\n" + KeyLine(2048).substr(0, 300) + "\r\n", ""},
        {"512-bit key", "1\r\nsel\r\n\r\n0\r\n" + KeyLine(512) + "\r\n", "has 512 bits, fewer than 1024; not signed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        KeyFile("example.com", c.Text);
        const size_t logged = c.Logged.empty() ? 0 : SMTPLogCount(c.Logged);
        EXPECT_EQ(SignQueued(Plain), I("q.tmp"));
        EXPECT_EQ(Get("q.tmp"), Plain);
        EXPECT_FALSE(Has("q.tmp.tmp"));
        if (!c.Logged.empty()) {
            EXPECT_EQ(SMTPLogCount(c.Logged), logged + 1);
        }
    }
    std::filesystem::remove(P("example.com/domainkey.dat"));
    EXPECT_EQ(SignQueued(Plain), I("q.tmp"));
}

int FailFileFlush(const char*, bool Folder) { return Folder ? 0 : EIO; }
int FailFolderFlush(const char*, bool Folder) { return Folder ? EIO : 0; }

TEST_F(SignQueuedTest, TheUnsignedFileStaysUntilTheCopyIsOnTheDisk) {
    for (TFlushHook hook : {FailFileFlush, FailFolderFlush}) {
        SetFlushHookForTesting(hook);
        const std::string name = SignQueued(Plain);
        SetFlushHookForTesting(nullptr);
        EXPECT_EQ(name, I("q.tmp"));
        EXPECT_EQ(Get("q.tmp"), Plain);
        EXPECT_FALSE(Has("q.tmp.tmp"));
    }
    EXPECT_EQ(SignQueued(Plain), I("q.tmp.tmp"));
}

TEST_F(SignQueuedTest, ASignatureOfTheSameSelectorIsReplaced) {
    const std::string missing = testing::PythonModuleMissing("dkim");
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string old = "DKIM-Signature: v=1; a=rsa-sha256; s=\"sel\"; d=example.com;\r\n\tb=AAAA\r\n";
    const std::string other = "DKIM-Signature: v=1; a=rsa-sha256; s=other; d=example.com; b=BBBB\r\n";
    const std::string name = SignQueued(old + other + Plain);
    ASSERT_EQ(name, I("q.tmp.tmp"));
    const std::string t = Get("q.tmp.tmp");
    EXPECT_EQ(t.find("b=AAAA"), std::string::npos) << t;
    EXPECT_NE(t.find(other), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.find("\r\n", t.find("\r\n   b=") + 2) + 2), other + Plain);
    EXPECT_EQ(PythonVerdicts({P("q.tmp.tmp")}), std::vector<std::string>{"PASS"});
}

TEST_F(SignQueuedTest, TheQueuedFileIsSignedAsItWillBeSent) {
    const std::string missing = testing::PythonModuleMissing("dkim");
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The queued file doubles a leading dot; the peer sees the message as
    // sent, with the dots undone.
    const std::string queued = "From: ann@example.com\r\nTo: b@far.net\r\n\r\n..x\r\n...\r\nplain\r\n";
    const std::string sent = "From: ann@example.com\r\nTo: b@far.net\r\n\r\n.x\r\n..\r\nplain\r\n";
    for (TCanonMethod method : {cmRelaxed, cmSimple}) {
        SCOPED_TRACE(CanonMethodName(method));
        KeyFile("example.com", "1\r\nsel\r\n\r\n" + std::to_string(method) + "\r\n" + KeyLine(2048) + "\r\n");
        ASSERT_EQ(SignQueued(queued), I("q.tmp.tmp"));
        const std::string t = Get("q.tmp.tmp");
        ASSERT_EQ(t.substr(t.size() - queued.size()), queued);
        Put("sent.eml", t.substr(0, t.size() - queued.size()) + sent);
        EXPECT_EQ(PythonVerdicts({P("sent.eml")}), std::vector<std::string>{"PASS"});
        std::filesystem::remove(P("q.tmp.tmp"));
    }
}

} // namespace
} // namespace corvane
