#include "mail/DomainKeys.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "accounts/DomainUnit.h"
#include "lib/Base64.h"
#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeHeaders.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "mail/SMTPConnection.h"
#include "net/DigestUnit.h"
#include "net/FGIntRSA.h"
#include "net/RSAUnit.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

const char* const DKIMDefaultHeaders = "From:Sender:Reply-To:Subject:Date:Message-ID:To:Cc:MIME-Version:Content-Type:"
                                       "Content-Transfer-Encoding:Content-ID:Content-Description::In-Reply-To:"
                                       "References";

namespace {

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// One field of the header block: where its bytes lie, its name, and its
// lines each ending with CR LF.
struct THeaderField {
    size_t Begin = 0, End = 0;
    std::string Name;
    std::string Text;
};

// The fields of a header block (without its closing empty line, which
// Header may still hold).
std::vector<THeaderField> SplitHeaderFields(std::string_view Header) {
    std::vector<THeaderField> fields;
    size_t pos = 0;
    while (pos < Header.size()) {
        const size_t nl = Header.find('\n', pos);
        const size_t next = nl == std::string_view::npos ? Header.size() : nl + 1;
        std::string_view line = Header.substr(pos, (nl == std::string_view::npos ? Header.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line == ".") break;
        if (IsBlank(line[0]) && !fields.empty()) {
            fields.back().Text.append(line).append("\r\n");
            fields.back().End = next;
        } else {
            THeaderField f;
            f.Begin = pos;
            f.End = next;
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos) f.Name = TrimRight(line.substr(0, colon));
            f.Text.append(line).append("\r\n");
            fields.push_back(std::move(f));
        }
        pos = next;
    }
    return fields;
}

// The "s" tag of a DKIM-Signature field, quotes removed.
std::string SignatureSelector(std::string_view Field) {
    const size_t colon = Field.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : Field.substr(colon + 1);
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t semi = value.find(';', pos);
        if (semi == std::string_view::npos) semi = value.size();
        const std::string_view tag = value.substr(pos, semi - pos);
        const size_t eq = tag.find('=');
        if (eq != std::string_view::npos && Trim(tag.substr(0, eq)) == "s") {
            const std::string v = Trim(tag.substr(eq + 1));
            std::string unquoted;
            for (char c : v)
                if (c != '"') unquoted += c;
            return unquoted;
        }
        pos = semi + 1;
    }
    return {};
}

// Runs of blanks become one blank.
void SqueezeBlanks(std::string& S) {
    std::string out;
    out.reserve(S.size());
    for (char c : S)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    S.swap(out);
}

void TrimTrailing(std::string& S, std::string_view Chars) {
    while (!S.empty() && Chars.find(S.back()) != std::string_view::npos) S.pop_back();
}

std::string RemoveAll(std::string_view S, std::string_view What) {
    std::string out;
    out.reserve(S.size());
    size_t pos = 0;
    for (size_t p = S.find(What); p != std::string_view::npos; p = S.find(What, pos)) {
        out.append(S.substr(pos, p - pos));
        pos = p + What.size();
    }
    out.append(S.substr(pos));
    return out;
}

// One body line (without its line end) canonicalised, without CR LF.
void CanonicalBodyLine(std::string_view Line, TCanonMethod Method, std::string& Out) {
    Out.clear();
    switch (Method) {
    case cmRelaxed:
        for (char c : Line) {
            if (c == '\t') c = ' ';
            if (c != ' ' || Out.empty() || Out.back() != ' ') Out += c;
        }
        TrimTrailing(Out, " \t");
        break;
    case cmNoFws:
        for (char c : Line)
            if (!IsBlank(c)) Out += c;
        break;
    default: Out.assign(Line); break;
    }
}

// The DER DigestInfo prefixes of SHA-1 and SHA-256.
const std::string_view SHA1Info("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
const std::string_view SHA256Info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);

std::string Digest(std::string_view Data, int32_t Algorithm) {
    return Algorithm == dkRSASHA1 ? SHA1String(Data, false) : SHA256String(Data, false);
}

bool HasValue(const TFGInt& X) {
    for (size_t i = 1; i < X.Number.size(); ++i)
        if (X.Number[i] != 0) return true;
    return false;
}

// The key line's Base64: the text between the PEM markers when the line
// holds them (the key file keeps the key on one line).
std::string KeyBase64(std::string_view Line) {
    const size_t begin = Line.find("-----BEGIN");
    if (begin == std::string_view::npos) return std::string(Line);
    const size_t open = Line.find("-----", begin + 10);
    const size_t end = open == std::string_view::npos ? open : Line.find("-----END", open + 5);
    if (end == std::string_view::npos) return std::string(Line);
    return std::string(Line.substr(open + 5, end - open - 5));
}

// Loaded keys by their text: loading checks the key's primes, which costs
// more than a signature; a loaded key may sign on several threads at once.
std::shared_ptr<const TRSAKey> LoadKeyCached(std::string_view KeyText) {
    static std::mutex lock;
    // Never destroyed: a sending thread may still sign while the process exits.
    static auto& keys = *new std::map<std::string, std::shared_ptr<const TRSAKey>, std::less<>>;
    {
        std::lock_guard<std::mutex> g(lock);
        const auto it = keys.find(KeyText);
        if (it != keys.end()) return it->second;
    }
    auto key = std::make_shared<TRSAKey>();
    if (!LoadRSAPrivateKey(KeyBase64(KeyText), *key, /*SourceIsText=*/true, /*AllowBareBase64=*/true)) key.reset();
    std::lock_guard<std::mutex> g(lock);
    if (keys.size() >= 64) keys.clear();
    keys.emplace(std::string(KeyText), key);
    return key;
}

// The signature b of Data: EMSA-PKCS1-v1_5 over its digest, the private
// key operation, as many bytes as the modulus. Empty when the key cannot
// sign.
std::string SignData(std::string_view Data, int32_t Algorithm, const TRSAKey& Key) {
    if (!HasValue(Key.d)) return {};
    // The modulus length in whole bytes; a key of a bit length that is not
    // a multiple of 8 still pads to its full length.
    const size_t k = static_cast<size_t>((Key.Bits + 7) / 8);
    const std::string t = std::string(Algorithm == dkRSASHA1 ? SHA1Info : SHA256Info) + Digest(Data, Algorithm);
    if (k < t.size() + 11) return {};
    // 0x01, padding and 0x00 before T make one byte less than the modulus
    // (the leading zero byte of the encoding).
    std::string em;
    em.reserve(k);
    em += '\x01';
    em.append(k - t.size() - 3, '\xff');
    em += '\x00';
    em += t;
    std::string s;
    RSAPrivateKeyOperation(em, Key, s);
    if (s.empty() || s.size() > k) return {};
    // Leading zero bytes are kept: a shorter signature fails verification.
    return std::string(k - s.size(), '\0') + s;
}

std::string SignatureValue(std::string_view Algorithm, int64_t T, std::string_view Selector, std::string_view Domain,
                           std::string_view Canon, std::string_view BodyHash, std::string_view HList,
                           std::string_view B) {
    std::string v;
    v.reserve(200 + HList.size() + B.size());
    v.append("a=").append(Algorithm).append("; t=").append(std::to_string(T));
    v.append("; x=").append(std::to_string(T + 7 * 86400));
    v.append("; s=").append(Selector).append("; d=").append(Domain);
    v.append("; c=").append(Canon).append("/").append(Canon);
    v.append("; v=1; bh=").append(BodyHash).append("; h=").append(HList).append(";\r\n   b=").append(B);
    return v;
}

// Signs the message of Content whose header block is the first HeaderLength
// bytes; fields for which Drop answers true are left out of the copy and
// of the signature. The signed copy's whole text, or empty.
template <typename TDrop>
std::string SignContent(std::string_view Content, size_t HeaderLength, std::string_view Selector,
                        std::string_view Domain, TCanonMethod Method, int32_t Algorithm, const TRSAKey& Key,
                        std::string_view HeaderList, bool UndoDotStuffing, TDrop Drop) {
    const std::string_view header = Content.substr(0, HeaderLength);
    std::vector<THeaderField> fields = SplitHeaderFields(header);
    std::string kept;
    std::vector<THeaderField> signable;
    size_t copied = 0;
    for (THeaderField& f : fields) {
        if (!Drop(f)) {
            signable.push_back(f);
            continue;
        }
        kept.append(header.substr(copied, f.Begin - copied));
        copied = f.End;
    }
    kept.append(header.substr(copied));

    // The h= list and the header data: each name of the list takes the
    // instances of its field from the bottom up.
    std::string hlist, hdata;
    std::map<std::string, size_t> used;
    const std::string_view names = HeaderList.empty() ? std::string_view(DKIMDefaultHeaders) : HeaderList;
    size_t pos = 0;
    while (pos <= names.size()) {
        size_t colon = names.find(':', pos);
        if (colon == std::string_view::npos) colon = names.size();
        const std::string name = Trim(names.substr(pos, colon - pos));
        pos = colon + 1;
        if (name.empty()) continue;
        const std::string lower = LowerCase(name);
        size_t& n = used[lower];
        size_t seen = 0;
        for (size_t i = signable.size(); i-- > 0;) {
            if (!SameText(signable[i].Name, name)) continue;
            if (seen++ < n) continue;
            hlist.append(":").append(name);
            hdata += CanonicalHeaderField(signable[i].Text, Method);
            ++n;
            break;
        }
    }
    if (!hlist.empty()) hlist.erase(0, 1);

    const std::string body = CanonicalBody(Content.substr(HeaderLength), Method, UndoDotStuffing);
    const std::string bh = Base64Encode(Digest(body, Algorithm));
    const char* const algorithm = Algorithm == dkRSASHA1 ? "rsa-sha1" : "rsa-sha256";
    const int64_t t = DateTimeToUnixTime(Now());
    const char* const canon = CanonMethodName(Method);
    std::string sig = CanonicalHeaderField(
        "DKIM-Signature: " + SignatureValue(algorithm, t, Selector, Domain, canon, bh, hlist, {}) + "\r\n", Method);
    TrimTrailing(sig, "\r\n");
    const std::string b = SignData(hdata + sig, Algorithm, Key);
    if (b.empty()) return {};
    std::string out = "DKIM-Signature: " +
                      SignatureValue(algorithm, t, Selector, Domain, canon, bh, hlist, Base64Encode(b)) + "\r\n";
    out.reserve(out.size() + Content.size());
    out += kept;
    out.append(Content.substr(HeaderLength));
    return out;
}

// Reads FileName and its header block's length; false when unreadable.
bool ReadMessage(const std::string& FileName, std::string& Content, size_t& HeaderLength) {
    bool incomplete = true;
    LoadFileToString(FileName, false, false, false, &incomplete, Content);
    if (incomplete) return false;
    std::string header;
    if (!ReadRawHeader(FileName, header) || header.size() > Content.size()) return false;
    HeaderLength = header.size();
    return true;
}

// Writes the signed copy beside FileName; its name, or empty. Durable: the
// copy and its folder entry are flushed to the disk before the name is
// given, for a caller that deletes the source next.
std::string WriteSignedCopy(const std::string& FileName, std::string_view Signed, bool Durable) {
    if (Signed.empty()) return {};
    const std::string target = HeaderCopyName(FileName);
    const bool written = Durable ? SafeReplaceFile(target, ".tm$", Signed, false) == TSafeWriteResult::Done
                                 : SaveStringToFile(Signed, target, false, false, false, false);
    if (!written) {
        DeleteFile(target, false);
        LogLine(ltSMTP, "SYSTEM", "DKIM: could not write the signed copy " + target);
        return {};
    }
    return target;
}

std::string SignFile(const std::string& FileName, std::string_view Selector, std::string_view Domain,
                     TCanonMethod Method, int32_t Algorithm, const TRSAKey& Key, std::string_view HeaderList,
                     bool UndoDotStuffing, std::string_view DropSelector, bool Durable) {
    std::string content;
    size_t headerLength = 0;
    if (!ReadMessage(FileName, content, headerLength)) return {};
    const std::string signedText = SignContent(
        content, headerLength, Selector, Domain, Method, Algorithm, Key, HeaderList, UndoDotStuffing,
        [&](const THeaderField& F) {
            return !DropSelector.empty() && SameText(F.Name, "DKIM-Signature") &&
                   SignatureSelector(F.Text) == DropSelector;
        });
    return WriteSignedCopy(FileName, signedText, Durable);
}

} // namespace

const char* CanonMethodName(TCanonMethod Method) {
    switch (Method) {
    case cmSimple: return "simple";
    case cmNoFws: return "nofws";
    case cmSimpleHTTP: return "simple-http";
    default: return "relaxed";
    }
}

std::string CanonicalHeaderField(std::string_view Field, TCanonMethod Method) {
    std::string s;
    switch (Method) {
    case cmRelaxed: {
        s = RemoveAll(Field, "\r\n");
        for (char& c : s)
            if (c == '\t') c = ' ';
        const size_t colon = s.find(':');
        if (colon != std::string::npos) {
            std::string name = LowerCase(s.substr(0, colon));
            TrimTrailing(name, " ");
            size_t v = colon + 1;
            while (v < s.size() && s[v] == ' ') ++v;
            s = name + ":" + s.substr(v);
        }
        SqueezeBlanks(s);
        TrimTrailing(s, " \t\r\n");
        return s + "\r\n";
    }
    case cmNoFws: {
        for (char c : Field)
            if (!IsBlank(c)) s += c;
        const size_t lf = s.find('\n');
        if (lf != std::string::npos && lf + 1 != s.size()) s = RemoveAll(s, "\r\n");
        TrimTrailing(s, " \t\r\n");
        return s + "\r\n";
    }
    default: return std::string(Field);
    }
}

std::string CanonicalBody(std::string_view Body, TCanonMethod Method, bool UndoDotStuffing) {
    std::string out, line;
    out.reserve(Body.size() + Body.size() / 16);
    size_t pendingEmpty = 0, pos = 0;
    while (pos < Body.size()) {
        const size_t nl = Body.find('\n', pos);
        std::string_view raw = Body.substr(pos, (nl == std::string_view::npos ? Body.size() : nl) - pos);
        pos = nl == std::string_view::npos ? Body.size() : nl + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (UndoDotStuffing && !raw.empty() && raw[0] == '.') raw.remove_prefix(1);
        CanonicalBodyLine(raw, Method, line);
        // Empty lines count only when more text follows them.
        if (line.empty()) {
            ++pendingEmpty;
            continue;
        }
        for (; pendingEmpty > 0; --pendingEmpty) out += "\r\n";
        out += line;
        out += "\r\n";
    }
    if (Method == cmSimple && out.empty()) out = "\r\n";
    return out;
}

bool ParseDomainKey(std::string_view Text, TDomainKey& Key) {
    Key = TDomainKey();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < Text.size() && lines.size() < 5) {
        size_t nl = Text.find('\n', pos);
        if (nl == std::string_view::npos) nl = Text.size();
        lines.push_back(Trim(Text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    if (lines.size() < 5) return false;
    char* end = nullptr;
    Key.Active = std::strtol(lines[0].c_str(), &end, 10) != 0;
    Key.Selector = lines[1].substr(0, 255);
    Key.Domain = lines[2].substr(0, 255);
    const long method = std::strtol(lines[3].c_str(), &end, 10);
    if (lines[3].empty() || *end != 0 || method < cmRelaxed || method > cmSimpleHTTP) return false;
    Key.Method = static_cast<TCanonMethod>(method);
    Key.PrivateKey = lines[4];
    return true;
}

bool LoadDomainKey(std::string_view Domain, TDomainKey& Key) {
    std::string text;
    bool incomplete = true;
    LoadFileToString(GetConfigPath() + std::string(Domain) + "\\domainkey.dat", false, false, true, &incomplete,
                     text);
    return !incomplete && ParseDomainKey(text, Key);
}

std::string DKIMSignFile(const std::string& FileName, std::string_view Selector, std::string_view Domain,
                         TCanonMethod Method, int32_t Algorithm, std::string_view PrivateKey,
                         std::string_view HeaderList, bool UndoDotStuffing) {
    if (PrivateKey.empty()) return {};
    const std::shared_ptr<const TRSAKey> key = LoadKeyCached(PrivateKey);
    if (!key) return {};
    return SignFile(FileName, Selector, Domain, Method, Algorithm, *key, HeaderList, UndoDotStuffing, {},
                    /*Durable=*/false);
}

namespace {
// The signed, flushed copy of FileName when this server may sign for
// Conn's message; empty otherwise. FileName stays.
std::string SignedQueuedCopy(const TSMTPConnection& Conn, const std::string& FileName) {
    // Only mail this server vouches for is signed: a local account's, an
    // authenticated session's or a local client's. Outside mail that names
    // a local domain in its From would otherwise leave with our signature.
    if (!Conn.Public.IsLocalUser && !Conn.Public.Auth && !Conn.Public.IsLocalIP) return {};
    std::string sender = GetFileHeaderValue(FileName, "Sender: ");
    if (ExtractEmailAddress(sender).empty()) sender = GetFileHeaderValue(FileName, "From: ");
    std::string domain = GetAddressDomain(ExtractEmailAddress(sender));
    if (domain.empty() || !IsLocalDomain(domain, false)) return {};
    domain = LowerCase(GetPrimaryDomainName(domain));

    TDomainKey dk;
    if (!LoadDomainKey(domain, dk) || !dk.Active) return {};
    if (dk.Selector.empty() || dk.PrivateKey.empty()) {
        LogLine(ltSMTP, "SYSTEM", "DKIM: domainkey.dat of " + domain + " has no selector or no key");
        return {};
    }
    const std::shared_ptr<const TRSAKey> key = LoadKeyCached(dk.PrivateKey);
    if (!key) {
        LogLine(ltSMTP, "SYSTEM", "DKIM: the key of " + domain + " cannot be read");
        return {};
    }
    // Verifiers treat signatures of short keys as none (RFC 8301).
    if (key->Bits < DKIMMinKeyBits) {
        LogLine(ltSMTP, "SYSTEM", "DKIM: the key of " + domain + " has " + std::to_string(key->Bits) +
                                      " bits, fewer than 1024; not signed");
        return {};
    }
    const std::string signingDomain = dk.Domain.empty() ? domain : dk.Domain;
    // rsa-sha256: RFC 8301 has verifiers take rsa-sha1 signatures as none.
    const std::string copy = SignFile(FileName, dk.Selector, signingDomain, dk.Method, dkRSASHA256, *key, {},
                                      /*UndoDotStuffing=*/true, dk.Selector, /*Durable=*/true);
    return copy;
}
} // namespace

bool SignQueuedMessage(const TSMTPConnection& Conn, std::string& FileName) {
    const std::string copy = SignedQueuedCopy(Conn, FileName);
    if (copy.empty()) return false;
    DeleteFile(FileName, false);
    FileName = copy;
    return true;
}

bool DKIMSignMessage(TSMTPConnection& Conn) {
    std::string name = Conn.FileName.Str();
    // The copy's name must fit the record, or the message would be lost.
    if (HeaderCopyName(name).size() > 255) return false;
    if (!SignQueuedMessage(Conn, name)) return false;
    Conn.FileName = name;
    return true;
}

std::string DKIMSignedCopy(const TSMTPConnection& Conn) {
    const std::string name = Conn.FileName.Str();
    if (HeaderCopyName(name).size() > 255) return {};
    return SignedQueuedCopy(Conn, name);
}

} // namespace corvane
