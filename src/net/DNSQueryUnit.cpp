/*
 * Builds DNS queries, sends them over UDP or TCP and decodes the replies into arrays that the
 * getters read. A lookup checks the name, writes header and question into FQueryBuf, and then
 * walks the configured servers; for each one a socket is opened, the query sent and the reply left
 * in FResponseBufStr for ProcessResponse. A truncated UDP reply makes ProcessResponse start the
 * server walk again over TCP, so that path is re-entrant and shares FSocket, FSocketType and the
 * buffers with the outer call. The decoders take the whole message and a position, because
 * compressed names point back by offset from the message start, and they return the position after
 * what they read. Malformed input raises EDNSFormatError inside the decoders and becomes a false
 * result in ProcessResponse.
 */
#include "net/DNSQueryUnit.h"

#include <cmath>
#include <cstring>
#include <random>

#include "lib/ErrorLines.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "net/DNSUnit.h"
#include "net/WinsockExtras.h"
#include "platform/Ticks.h"

namespace corvane {

// Owned through this pointer: FiniDNSQueryUnit takes the object out and deletes it.
std::atomic<TDNSQueryProperties*> DNSProperties{nullptr};
std::atomic<TDNSLogHook> DNSLogHook{nullptr};

namespace {

// A name may pass through at most this many compression pointers; a reply
// whose pointers loop exceeds it and is refused.
constexpr int MaxPointerHops = 64;
// Caps on the records kept per typed array in one reply. Records past a cap still get their name,
// type, class and TTL, but their tag stays -1.
constexpr int32_t MaxAddresses = 51;
constexpr int32_t MaxNames = 11;

// The generator is per thread, so drawing an ID needs no lock. The range is 0 to 65534, so 65535
// is never drawn.
uint16_t RandomID() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 65534)(rng));
}

// Bounds check behind the decoders. Pos is tested first so that the subtraction cannot wrap, and
// Pos + Count is never formed, so it cannot overflow. With a 12-byte message, Pos 10 and Count 4,
// 4 exceeds the 2 bytes left and it throws.
void Need(const std::string& Msg, size_t Pos, size_t Count) {
    if (Pos > Msg.size() || Count > Msg.size() - Pos) throw EDNSFormatError("DNS reply too short");
}

uint8_t Byte(const std::string& Msg, size_t Pos) {
    Need(Msg, Pos, 1);
    return static_cast<uint8_t>(Msg[Pos]);
}

// Big-endian, as DNS sends numbers. The casts to uint8_t matter where char is signed: without them
// a byte of 0x80 or more would be sign-extended and spoil the upper bits. Bytes 01 2C give 300.
uint16_t Word(const std::string& Msg, size_t Pos) {
    Need(Msg, Pos, 2);
    return static_cast<uint16_t>(static_cast<uint8_t>(Msg[Pos]) << 8 | static_cast<uint8_t>(Msg[Pos + 1]));
}

uint32_t DWord(const std::string& Msg, size_t Pos) { return static_cast<uint32_t>(Word(Msg, Pos)) << 16 | Word(Msg, Pos + 2); }

// Keeps only the low 16 bits of V, so a caller must split larger values itself, as BuildAnswer
// does with the TTL.
void PutWord(std::string& S, uint32_t V) {
    S += static_cast<char>((V >> 8) & 0xFF);
    S += static_cast<char>(V & 0xFF);
}

void LogLine(const std::string& Line) {
    // The hook is loaded once into a local, so it cannot turn null between the test and the call
    // when another thread clears it.
    if (const TDNSLogHook hook = DNSLogHook.load()) hook(Line);
}

} // namespace

TDNSQueryProperties::~TDNSQueryProperties() { delete CacheObject; }

// Needs CacheObject to be set; there is no null check here, unlike in the destructor, where
// deleting null is harmless.
void TDNSQueryProperties::Clear() { CacheObject->Clear(); }

// Used for log text only; an unlisted type gives an empty string, so the log then shows nothing in
// its place.
std::string DNSTypeName(int32_t QType) {
    switch (QType) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    case 255: return "ALL";
    default: return {};
    }
}

TDnsQuery::TDnsQuery() = default;
TDnsQuery::~TDnsQuery() = default;

// Produces the fixed 12 bytes that start a message. In the flags word the opcode sits from bit 11
// (times 2048) and recursion desired is bit 8 (256), so opcode 0 with recursion gives 0x0100.
std::string TDnsQuery::BuildRequestHeader(uint16_t ID, int32_t OPCode, bool Recursion, uint16_t QDCount,
                                          uint16_t ANCount, uint16_t NSCount, uint16_t ARCount) {
    std::string h;
    PutWord(h, ID);
    PutWord(h, static_cast<uint32_t>(OPCode * 2048 + (Recursion ? 256 : 0)));
    PutWord(h, QDCount);
    PutWord(h, ANCount);
    PutWord(h, NSCount);
    PutWord(h, ARCount);
    return h;
}

// Writes each label as a length byte and its text, then a zero byte for the root: "a.bc" becomes
// 01 'a' 02 'b' 'c' 00. Empty labels are skipped, since a zero length would end the name early;
// this also drops a trailing dot. Labels are cut at 63 bytes because larger length bytes would
// collide with the pointer marks in the top two bits. NetworkLookup refuses names that would be
// altered by this, apart from the trailing dot.
std::string TDnsQuery::EncodeName(std::string_view Name) {
    std::string s;
    size_t start = 0;
    while (start < Name.size()) {
        size_t dot = Name.find('.', start);
        if (dot == std::string_view::npos) dot = Name.size();
        const std::string_view label = Name.substr(start, std::min<size_t>(dot - start, 63));
        if (!label.empty()) {
            s += static_cast<char>(label.size());
            s.append(label);
        }
        start = dot + 1;
    }
    s += '\0';
    return s;
}

std::string TDnsQuery::BuildQuestionSection(std::string_view QName, uint16_t QType, uint16_t QClass) {
    std::string q = EncodeName(QName);
    PutWord(q, QType);
    PutWord(q, QClass);
    return q;
}

// Data goes in as given, already in wire form. It must be at most 65535 bytes, because the length
// field written by PutWord holds 16 bits.
std::string TDnsQuery::BuildAnswer(std::string_view Name, uint16_t QType, uint16_t QClass, uint32_t TTL,
                                   std::string_view Data) {
    std::string a = EncodeName(Name);
    PutWord(a, QType);
    PutWord(a, QClass);
    PutWord(a, TTL >> 16);
    PutWord(a, TTL & 0xFFFF);
    PutWord(a, static_cast<uint32_t>(Data.size()));
    a.append(Data);
    return a;
}

// Reads a name at From, following compression pointers, and returns the position just after the
// name where it began, not where the pointers led. Part stops after one label; CharacterString
// turns off pointers and the dots between labels. Each turn either moves forward or uses up a hop,
// so the loop ends: at a zero byte, at a label that overruns, by Need throwing, or at the hop
// limit.
size_t TDnsQuery::ExtractName(const std::string& Msg, size_t From, std::string& Name, bool Part,
                              bool CharacterString) {
    Name.clear();
    if (Byte(Msg, From) == 0) return From + 1;
    size_t pos = From;
    size_t after = 0;  // the position after the first pointer, once one is taken
    int hops = 0;
    // First zero byte from here on, taken as the furthest point a label may reach; it is looked up
    // again after each jump, since the old one belongs to the place left behind.
    size_t zero = Msg.find('\0', From);
    while (true) {
        const uint8_t len = Byte(Msg, pos);
        // Both top bits set mark a two-byte pointer whose low 14 bits are an offset from the
        // message start: C0 0C gives 12, the first byte after the header.
        if ((len & 0xC0) == 0xC0 && !CharacterString) {
            const size_t target = static_cast<size_t>(Word(Msg, pos) & 0x3FFF);
            // Only the first pointer fixes the return position; later ones lie elsewhere in the
            // message and must not move it.
            if (after == 0) after = pos + 2;
            if (++hops > MaxPointerHops) throw EDNSFormatError("DNS name pointer loop");
            pos = target;
            zero = Msg.find('\0', pos);
            if (Byte(Msg, pos) == 0) return after;
            continue;
        }
        if (len == 0) return after ? after : pos + 1;
        // A label that would run past the name's end byte ends the name.
        if (zero != std::string::npos && pos + 1 + len > zero) return after ? after : pos + 1;
        Need(Msg, pos + 1, len);
        Name.append(Msg, pos + 1, len);
        pos += 1 + len;
        if (Part) return after ? after : pos;
        // The dot is added only when something follows, so a plainly written name has no trailing
        // dot.
        if (!CharacterString && Byte(Msg, pos) != 0) Name += '.';
    }
}

size_t TDnsQuery::DecodeQuestion(const std::string& Msg, size_t From, std::string& Name, int32_t& QType,
                                 int32_t& QClass) {
    size_t p = ExtractName(Msg, From, Name, false, false);
    QType = Word(Msg, p);
    QClass = Word(Msg, p + 2);
    return p + 4;
}

// Decodes one record's fixed part and returns where the next record starts, computed from the
// length field alone. RDataPos and RDataLen are checked to lie inside the message before they are
// handed back. A TTL with its top bit set comes out negative.
size_t TDnsQuery::DecodeAnswer(const std::string& Msg, size_t From, std::string& Name, int32_t& QType,
                               int32_t& QClass, int32_t& TTL, size_t& RDataPos, int32_t& RDataLen) {
    size_t p = ExtractName(Msg, From, Name, false, false);
    QType = Word(Msg, p);
    QClass = Word(Msg, p + 2);
    TTL = static_cast<int32_t>(DWord(Msg, p + 4));
    RDataLen = Word(Msg, p + 8);
    RDataPos = p + 10;
    Need(Msg, RDataPos, static_cast<size_t>(RDataLen));
    return RDataPos + static_cast<size_t>(RDataLen);
}

size_t TDnsQuery::DecodeMXData(const std::string& Msg, size_t From, int32_t& Preference, std::string& Exchange) {
    Preference = Word(Msg, From);
    return ExtractName(Msg, From + 2, Exchange, false, false);
}

// The four bytes are copied as they stand, so Address is in network byte order on any machine.
size_t TDnsQuery::DecodeAData(const std::string& Msg, size_t From, uint32_t& Address) {
    Need(Msg, From, 4);
    std::memcpy(&Address, Msg.data() + From, 4);
    return From + 4;
}

size_t TDnsQuery::DecodeAAAAData(const std::string& Msg, size_t From, TIPv6Address& Address) {
    Need(Msg, From, 16);
    std::memcpy(Address.Bytes, Msg.data() + From, 16);
    return From + 16;
}

size_t TDnsQuery::DecodePTRData(const std::string& Msg, size_t From, std::string& Hostname) {
    return ExtractName(Msg, From, Hostname, false, false);
}

// A text record is a run of length-prefixed strings, joined here without a separator: 03 "abc" 02
// "de" with RDataLen 7 gives "abcde". A negative length counts as 0 and gives empty text.
size_t TDnsQuery::DecodeTXTData(const std::string& Msg, size_t From, int32_t RDataLen, std::string& Data) {
    Data.clear();
    const size_t end = From + static_cast<size_t>(std::max(RDataLen, 0));
    size_t p = From;
    while (p < end) {
        const uint8_t len = Byte(Msg, p);
        if (p + 1 + len > end) throw EDNSFormatError("DNS text runs past its record");
        Need(Msg, p + 1, len);
        Data.append(Msg, p + 1, len);
        p += 1 + len;
    }
    return p;
}

// Three 16-bit numbers take the first six bytes, so the target name starts at From + 6.
size_t TDnsQuery::DecodeSRVData(const std::string& Msg, size_t From, int32_t& Priority, int32_t& Weight,
                                int32_t& Port, std::string& Target) {
    Priority = Word(Msg, From);
    Weight = Word(Msg, From + 2);
    Port = Word(Msg, From + 4);
    return ExtractName(Msg, From + 6, Target, false, false);
}

namespace {
// A length byte and that many raw bytes; unlike ExtractName it follows no pointers and may contain
// zero bytes.
size_t ReadCharacterString(const std::string& Msg, size_t From, std::string& S) {
    const uint8_t len = Byte(Msg, From);
    Need(Msg, From + 1, len);
    S.assign(Msg, From + 1, len);
    return From + 1 + len;
}
} // namespace

// The three strings have variable length, so each read starts where the last one ended, and the
// replacement name can be found only after all three.
size_t TDnsQuery::DecodeNAPTRData(const std::string& Msg, size_t From, int32_t& Order, int32_t& Preference,
                                  std::string& Flags, std::string& Service, std::string& Regexp,
                                  std::string& Replacement) {
    Order = Word(Msg, From);
    Preference = Word(Msg, From + 2);
    size_t p = ReadCharacterString(Msg, From + 4, Flags);
    p = ReadCharacterString(Msg, p, Service);
    p = ReadCharacterString(Msg, p, Regexp);
    return ExtractName(Msg, p, Replacement, false, false);
}

// Turns FResponseBufStr into the answer fields. A reply that is too short, is not a response or
// carries another ID is refused before any field changes. A decoding error further on also gives
// false, but by then the fields may be partly replaced, so the getters are meaningful only after
// true.
bool TDnsQuery::ProcessResponse(bool IDIgnore) {
    const std::string& m = FResponseBufStr;
    try {
        if (m.size() < 12) return false;
        const uint16_t flags = Word(m, 2);
        if (!(flags & 0x8000)) return false;
        const uint16_t id = Word(m, 0);
        if (!IDIgnore && id != FIDCount) return false;
        FResponseID = id;
        // Flags 0x8180, for instance, give opcode 0, not authoritative, not truncated, recursion
        // available and response code 0.
        FResponseOpCode = (flags >> 11) & 15;
        FResponseAuthoritative = (flags & 0x0400) != 0;
        FResponseTruncation = (flags & 0x0200) != 0;
        FResponseRecursionAvailable = (flags & 0x0080) != 0;
        FResponseCode = flags & 15;
        FResponseQDCount = Word(m, 4);
        FResponseANCount = Word(m, 6);
        FResponseNSCount = Word(m, 8);
        FResponseARCount = Word(m, 10);
        size_t p = 12;
        if (FResponseQDCount != 0) {
            p = DecodeQuestion(m, p, FQuestionName, FQuestionType, FQuestionClass);
        } else {
            FQuestionName.clear();
            FQuestionType = 0;
            FQuestionClass = 0;
        }
        // The previous reply's records go first on every path, a truncated
        // reply's included, so a lookup never answers with them.
        FMXRecordCount = FARecordCount = FPTRRecordCount = FAAAARecordCount = 0;
        FMXPreferenceArray.clear();
        FMXExchangeArray.clear();
        FAddressArray.clear();
        FIPv6AddressArray.clear();
        FHostnameArray.clear();
        if (FResponseTruncation) {
            FResponseANCount = 0;
            FAnswerNameArray.clear();
            FAnswerTypeArray.clear();
            FAnswerClassArray.clear();
            FAnswerTTLArray.clear();
            FAnswerTagArray.clear();
            // Over TCP there is no larger transport to turn to, so a reply still marked truncated
            // counts as received, with no answers.
            if (FSocketType != stUDP) return true;
            // Asks again over TCP while the outer QueryServer is still in its retry loop.
            // FQueryBuf is unchanged, so the same question and ID go out. The nested call
            // overwrites FResponseBufStr, which m refers to, so nothing may be read from m
            // afterwards. FSocket is left empty, which is what stops the outer loop, and the type
            // goes back to UDP for the next lookup.
            FSocket.reset();
            FSocketType = stTCP;
            const bool r = QueryAllServers(FQuestionType);
            FSocket.reset();
            FSocketType = stUDP;
            return r;
        }
        const size_t n = static_cast<size_t>(FResponseANCount);
        FAnswerNameArray.assign(n, std::string());
        FAnswerTypeArray.assign(n, 0);
        FAnswerClassArray.assign(n, 0);
        FAnswerTTLArray.assign(n, 0);
        // A tag is the record's index in the array for its type, or -1 when it was not stored. A
        // CNAME followed by two A records gets tags 0, 0 and 1: the first indexes FHostnameArray,
        // the others FAddressArray.
        FAnswerTagArray.assign(n, -1);
        for (size_t i = 0; i < n; ++i) {
            int32_t type, cls, ttl, rlen;
            size_t rpos;
            const size_t next = DecodeAnswer(m, p, FAnswerNameArray[i], type, cls, ttl, rpos, rlen);
            FAnswerTypeArray[i] = type;
            FAnswerClassArray[i] = cls;
            FAnswerTTLArray[i] = ttl;
            switch (type) {
            case 1:
                if (FARecordCount < MaxAddresses) {
                    uint32_t a;
                    DecodeAData(m, rpos, a);
                    FAddressArray.push_back(a);
                    FAnswerTagArray[i] = FARecordCount++;
                }
                break;
            case 15:
                if (FMXRecordCount < MaxAddresses) {
                    int32_t pref;
                    std::string ex;
                    DecodeMXData(m, rpos, pref, ex);
                    FMXPreferenceArray.push_back(pref);
                    FMXExchangeArray.push_back(ex);
                    FAnswerTagArray[i] = FMXRecordCount++;
                }
                break;
            case 28:
                if (FAAAARecordCount < MaxAddresses) {
                    TIPv6Address a;
                    DecodeAAAAData(m, rpos, a);
                    FIPv6AddressArray.push_back(a);
                    FAnswerTagArray[i] = FAAAARecordCount++;
                }
                break;
            default:
                // Types without a case of their own share FHostnameArray and its cap, so a CNAME
                // ahead of PTR records takes up one of the places.
                if (FPTRRecordCount < MaxNames) {
                    std::string s;
                    if (type == 16) DecodeTXTData(m, rpos, rlen, s);
                    else ExtractName(m, rpos, s, false, false);
                    FHostnameArray.push_back(s);
                    FAnswerTagArray[i] = FPTRRecordCount++;
                }
                break;
            }
            // Advances by the record's stated length, whatever the type decoder consumed, so
            // skipped or capped records do not upset the ones after them.
            p = next;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Does nothing until InitPerformanceMeassure has created an analyzer, so callers need no check of
// their own.
void TDnsQuery::AnalyzerStep(std::string_view Step) {
    if (PerformanceAnalyzer) PerformanceAnalyzer->Start(Step);
}

// One attempt on the open socket: send, wait, read, decode. ErrorText is set only for a failed
// write or a time-out; the other failures leave it as it was.
bool TDnsQuery::SocketDataAvailable(std::string& ErrorText) {
    AnalyzerStep("socketdataavailable");
    std::string msg;
    // DNS over TCP puts a two-byte length before each message. It is added here rather than in
    // FQueryBuf, so the same buffer serves both transports.
    if (FSocketType == stTCP) PutWord(msg, static_cast<uint32_t>(FQueryBuf.size()));
    msg += FQueryBuf;
    if (FSocket->WriteData(msg.data(), static_cast<int32_t>(msg.size())) < static_cast<int32_t>(msg.size())) {
        ErrorText = SafeFormat("Could not write data to socket, err=%d", {TVarRec(WSAGetLastError())});
        return false;
    }
    // FTimeOut is scaled by 1000 and a negative value counts as 0. Over TCP the limit applies to
    // each wait, so a reply arriving in pieces may take longer in total.
    const uint32_t wait = static_cast<uint32_t>(std::max(FTimeOut, 0)) * 1000;
    if (!FSocket->WaitForData(wait)) {
        ErrorText = "Timeout";
        return false;
    }
    if (FSocketType == stTCP) {
        uint8_t len[2];
        if (FSocket->ReadData(len, 2) != 2) return false;
        const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
        FResponseBufStr.assign(n, '\0');
        // A long reply may arrive in several segments, so the reply is read
        // until it is whole or a wait for more passes the time-out, rather
        // than in the one read that would fail such a reply.
        size_t got = 0;
        while (got < n) {
            if (!FSocket->WaitForData(wait)) break;
            const int32_t r = FSocket->ReadData(FResponseBufStr.data() + got, static_cast<int32_t>(n - got));
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (got != n) {
            FResponseBufStr.clear();
            return false;
        }
    } else {
        AnalyzerStep("acceptdata");
        FSocket->AcceptData(FResponseBufStr, 0);
    }
    if (FResponseBufStr.empty()) return false;
    AnalyzerStep("processresponse");
    return ProcessResponse(false);
}

// Asks one server, up to FRetry times, and decides whether its reply is good enough or the next
// server should be tried. With Index -1 or out of range, FServer stays as it was.
bool TDnsQuery::QueryServer(int32_t Index, int32_t QType) {
    if (PerformanceAnalyzer) {
        const int32_t count = Properties ? Properties->ServerCount : 0;
        AnalyzerStep(SafeFormat("queryserver_%d_%d_%d", {TVarRec(FRetry), TVarRec(FTimeOut), TVarRec(count - 1)}));
    }
    if (Properties && Index != -1 && Index < Properties->ServerCount) FServer = Properties->Server[Index];
    FSocket = std::make_unique<TCustomWinSocket>(INVALID_SOCKET);
    FSocket->SetSocketType(FSocketType);
    // Only the server asked may answer, and a retry asks it again: a reply
    // from any other sender is dropped unseen.
    FSocket->SetUDPPeerOnly(true);
    if (IsHostName(FServer)) FServer = WsInetNtoa(ResolveHostToIPv4(FServer, true));
    std::string address, hostName;
    // FPort goes in as the default and comes out as the port to use, so a port given with the
    // server carries over to later calls as their default.
    ParseHostAddressPort(FServer, FPort, address, hostName, FPort);
    bool result = false;
    if (FSocket->WinsockOpen(hostName, address, FPort) != 0) {
        LogLine(SafeFormat("Could not connect to DNS server %s", {TVarRec(address)}));
    } else {
        std::string errorText;
        // A truncated reply is asked again over TCP inside the first attempt,
        // which leaves no socket for a further one.
        for (int32_t i = 0; i < FRetry && !result && FSocket; ++i) result = SocketDataAvailable(errorText);
        if (!result) LogLine(SafeFormat("Communication error with DNS server %s %s", {TVarRec(address), TVarRec(errorText)}));
    }
    FSocket.reset();
    // Server failure (2) and refused (5) say nothing about the name, so they count as no answer
    // and the next server gets its turn. Name not found (3) is a real answer and stays true.
    if (result && (FResponseCode == 2 || FResponseCode == 5)) result = false;
    // An empty but error-free reply to an A query also moves on to the next server; for other
    // types it is accepted as it is.
    if (result && FResponseCode == 0 && FResponseANCount == 0 && QType == 1) result = false;
    return result;
}

// Starts with the server that last worked, then tries the rest in order: with three servers and
// Last 1 the order is 1, 0, 2. The first one to succeed becomes Last, so later lookups do not wait
// on a dead server again. Without configured servers the object's own FServer, FRetry and FTimeOut
// are used; otherwise retry and time-out are overwritten from Properties.
bool TDnsQuery::QueryAllServers(int32_t QType) {
    if (!Properties || Properties->ServerCount == 0) return QueryServer(-1, QType);
    FRetry = Properties->Retry;
    FTimeOut = Properties->Timeout;
    const int32_t last = Properties->Last.load();
    bool result = QueryServer(last, QType);
    if (result) return true;
    for (int32_t i = 0; i < Properties->ServerCount; ++i) {
        if (i == last) continue;
        result = QueryServer(i, QType);
        if (result) {
            Properties->Last = i;
            break;
        }
    }
    return result;
}

// Accepts what EncodeName can write unchanged: labels of 1 to 63 bytes and at most 253 bytes in
// all, one trailing dot aside. An empty name is the root and passes. In "a..b" the second search
// starts at 2 and finds the dot at 2, an empty label, so the name is refused.
bool TDnsQuery::IsQueryableName(std::string_view Name) {
    // One trailing dot names the root and is dropped by EncodeName.
    if (!Name.empty() && Name.back() == '.') Name.remove_suffix(1);
    if (Name.empty()) return true;
    if (Name.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = Name.find('.', start);
        if (dot == std::string_view::npos) dot = Name.size();
        if (dot == start || dot - start > 63) return false;
        if (dot == Name.size()) return true;
        start = dot + 1;
    }
}

bool TDnsQuery::NetworkLookup(std::string_view Value, int32_t QType, bool SkipPerfLog) {
    // A label over 63 bytes or an empty one cannot be sent as it is; asking
    // a shortened name instead would take another name's answer for it.
    if (!IsQueryableName(Value)) {
        if (DNSLogHook.load())
            LogLine(SafeFormat("DNS name refused, not a valid name: %s", {TVarRec(std::string(Value))}));
        return false;
    }
    // One ID serves the whole lookup, retries, further servers and TCP included, and
    // ProcessResponse compares each reply with it.
    FIDCount = RandomID();
    FQueryBuf = BuildRequestHeader(FIDCount, 0, true, 1, 0, 0, 0) +
                BuildQuestionSection(Value, static_cast<uint16_t>(QType), 1);
    const bool perf = PerformanceLogEnabled(0);
    // The clock is read only if a hook or the performance log will use the result.
    const bool timing = DNSLogHook.load() != nullptr || (!SkipPerfLog && perf);
    const uint32_t start = timing ? GetTickCount() : 0;
    if (perf) {
        if (!SkipPerfLog) InitPerformanceMeassure("initial lookup");
        else AnalyzerStep("initial lookup");
    }
    const bool result = QueryAllServers(QType);
    // Unsigned subtraction keeps the difference right when the tick counter wraps past zero during
    // the lookup.
    const uint32_t elapsed = timing ? GetTickCount() - start : 0;
    if (!SkipPerfLog && perf && PerformanceThresholdExceeded(elapsed))
        LogPerformance(elapsed,
                       SafeFormat("DNS - %s(%s) [%s]", {TVarRec(std::string(Value)), TVarRec(DNSTypeName(QType)),
                                                          TVarRec(GetPerformanceReport())}),
                       false);
    if (DNSLogHook.load()) {
        // One star for each second, rounded, up to 100, and padded to three characters so that
        // short lookups line up: 1400 ms gives one star and two spaces, 2600 ms three stars.
        std::string bar(std::min<size_t>(100, static_cast<size_t>(std::lround(elapsed / 1000.0))), '*');
        if (bar.size() < 3) bar.resize(3, ' ');
        LogLine(SafeFormat("%s %s(%s)-> res=%u, responsecode=%u, ancount=%u, length=%u, %u ms",
                           {TVarRec(bar), TVarRec(std::string(Value)), TVarRec(DNSTypeName(QType)),
                            TVarRec(static_cast<int32_t>(result)), TVarRec(FResponseCode), TVarRec(FResponseANCount),
                            TVarRec(static_cast<int32_t>(FResponseBufStr.size())), TVarRec(elapsed)}));
    }
    return result;
}

bool TDnsQuery::DNSLookup(std::string_view Value, int32_t QType, bool SkipPerfLog) {
    return NetworkLookup(Value, QType, SkipPerfLog);
}

// With ReverseIP_ set, the address is turned into its reverse-lookup name, under ip6.arpa for IPv6
// and in-addr.arpa otherwise. Type 12 is PTR, so the results are read through GetHostname.
bool TDnsQuery::PTRLookup(std::string_view IP, bool ReverseIP_) {
    std::string name;
    if (ReverseIP_) {
        ReverseIPName(IP, name);
        name += IsIPv6Address(IP) ? ".ip6.arpa" : ".in-addr.arpa";
    }
    return DNSLookup(name, 12, false);
}

// Replaces any earlier analyzer, so each measured lookup starts with an empty set of steps.
void TDnsQuery::InitPerformanceMeassure(std::string_view Desc) {
    PerformanceAnalyzer = std::make_unique<TPerformenceAnalyzer>(Desc);
}

// Stops the running measurement before reporting; the analyzer itself stays until the next one
// replaces it.
std::string TDnsQuery::GetPerformanceReport() {
    if (!PerformanceAnalyzer) return {};
    PerformanceAnalyzer->Stop();
    return PerformanceAnalyzer->Report(0);
}

namespace {
// Shared bounds check of the getters: an index outside the array gives Empty instead of failing.
// Both limits are needed, because FResponseANCount is set from the header before the arrays are
// resized, so after a reply that fails to decode the count can exceed the array.
template <typename T>
T At(const std::vector<T>& V, int32_t Index, int32_t Count, T Empty = T()) {
    if (Index < 0 || Index >= Count || static_cast<size_t>(Index) >= V.size()) return Empty;
    return V[static_cast<size_t>(Index)];
}
} // namespace

std::string TDnsQuery::GetAnswerName(int32_t i) const { return At(FAnswerNameArray, i, FResponseANCount); }
int32_t TDnsQuery::GetAnswerType(int32_t i) const { return At(FAnswerTypeArray, i, FResponseANCount); }
int32_t TDnsQuery::GetAnswerClass(int32_t i) const { return At(FAnswerClassArray, i, FResponseANCount); }
int32_t TDnsQuery::GetAnswerTTL(int32_t i) const { return At(FAnswerTTLArray, i, FResponseANCount); }
// Out of range this gives 0, not -1, and 0 is also a valid tag, so check the index against the
// answer count first.
int32_t TDnsQuery::GetAnswerTag(int32_t i) const { return At(FAnswerTagArray, i, FResponseANCount); }
int32_t TDnsQuery::GetMXPreference(int32_t i) const { return At(FMXPreferenceArray, i, FMXRecordCount); }
std::string TDnsQuery::GetMXExchange(int32_t i) const { return At(FMXExchangeArray, i, FMXRecordCount); }
uint32_t TDnsQuery::GetAddress(int32_t i) const { return At(FAddressArray, i, FARecordCount); }
TIPv6Address TDnsQuery::GetIPv6Address(int32_t i) const { return At(FIPv6AddressArray, i, FAAAARecordCount, TIPv6Address{}); }
std::string TDnsQuery::GetHostname(int32_t i) const { return At(FHostnameArray, i, FPTRRecordCount); }

// The pointer is swapped for null before the delete, so later loads see null and a second call
// does nothing. Deleting the object also deletes its cache.
void FiniDNSQueryUnit() { delete DNSProperties.exchange(nullptr); }

} // namespace corvane
