#pragma once
// DKIM signing of messages that leave for remote hosts (RFC 6376): a
// "DKIM-Signature" field made with the sender domain's RSA key from its
// domainkey.dat is put at the top of a copy of the message file.
//
// domainkey.dat (in the domain's configuration folder) holds five lines:
// the active flag (non-zero: on), the selector, the signing domain (empty:
// the sender's), the canonicalisation (TCanonMethod as a number) and the
// PKCS#1 private key as Base64 on one line (PEM markers allowed).
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// One canonicalisation serves the header and the body.
enum TCanonMethod : uint8_t { cmRelaxed = 0, cmSimple = 1, cmNoFws = 2, cmSimpleHTTP = 3 };

// Digest algorithms of DKIMSignFile.
constexpr int32_t dkRSASHA1 = 0;
constexpr int32_t dkRSASHA256 = 1;

// Keys shorter than this sign nothing in SignQueuedMessage.
constexpr int32_t DKIMMinKeyBits = 1024;

// One domain's signing set-up.
struct TDomainKey {
    bool Active = false;
    std::string Selector;  // 255
    std::string Domain;    // 255; empty: the sender's domain
    TCanonMethod Method = cmRelaxed;
    std::string PrivateKey;
};

// The five lines of a domainkey.dat text; false when a line is missing or
// the method is not one of TCanonMethod.
bool ParseDomainKey(std::string_view Text, TDomainKey& Key);
// The domain's domainkey.dat below the configuration folder.
bool LoadDomainKey(std::string_view Domain, TDomainKey& Key);

// "relaxed", "simple", "nofws", "simple-http".
const char* CanonMethodName(TCanonMethod Method);

// One header field (its lines each ending with CR LF) canonicalised.
std::string CanonicalHeaderField(std::string_view Field, TCanonMethod Method);
// The canonical body of the bytes after the header's empty line; with
// UndoDotStuffing a line's leading "." goes first.
std::string CanonicalBody(std::string_view Body, TCanonMethod Method, bool UndoDotStuffing);

// The default header names to sign, ":"-separated.
extern const char* const DKIMDefaultHeaders;

// Signs FileName: Algorithm dkRSASHA1 or dkRSASHA256, HeaderList the
// ":"-separated names to sign (empty: the default). The result names the
// signed copy (FileName plus its own extension again), written but not
// flushed to the disk (a caller that deletes the source flushes it first);
// empty when nothing was signed (no key, no private exponent, a key too
// short for the digest, an unreadable file or a copy that could not be
// written).
std::string DKIMSignFile(const std::string& FileName, std::string_view Selector, std::string_view Domain,
                         TCanonMethod Method, int32_t Algorithm, std::string_view PrivateKey,
                         std::string_view HeaderList, bool UndoDotStuffing);

// Signs the queued message file FileName with its sender domain's key when
// this server may sign for Conn's message; true when FileName was replaced
// by the signed copy (FileName then names it; the copy is flushed to the
// disk before the unsigned file is deleted).
bool SignQueuedMessage(const TSMTPConnection& Conn, std::string& FileName);

// SignQueuedMessage over Conn.FileName; true when Conn.FileName now names
// the signed copy.
bool DKIMSignMessage(TSMTPConnection& Conn);

// The signed copy SignQueuedMessage would make of Conn.FileName (flushed to
// the disk), leaving Conn.FileName and its file as they are; empty when
// nothing was signed. For a caller that may drop the unsigned file only
// once the copy's own results are on the disk.
std::string DKIMSignedCopy(const TSMTPConnection& Conn);

} // namespace corvane
