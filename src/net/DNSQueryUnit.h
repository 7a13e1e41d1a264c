#pragma once
// TDnsQuery: one DNS question at a time to the configured name servers,
// with the answer section of the reply (RFC 1035 wire format) decoded into
// per-type arrays: MX, A, AAAA, and one list of names and texts for PTR,
// TXT, CNAME and the other types. UDP first; a truncated reply is asked
// again over TCP, where each message carries a 16-bit length in front.
//
// The process-wide settings (servers, retries, time-out, the answer cache)
// are one TDNSQueryProperties, DNSProperties, made by a host; without it a
// query asks its own Server. The server that answered last is asked first.
//
// Replies are outside input: every read is checked against the reply's
// length, compression pointers are followed at most a bounded number of
// times, and at most 51 addresses or exchanges and 11 names are kept, so a
// hostile reply ends as a failed lookup, never a crash or an endless loop.
//
// Thread-safety: a query object belongs to one thread at a time;
// DNSProperties is read without a lock, and Last is an atomic store.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/IPv6Unit.h"
#include "net/SocketsUnit.h"
#include "platform/SysUtils.h"

namespace corvane {

class TDNSQueryCacheObject;
class TPerformenceAnalyzer;

class TDNSQueryProperties : public TObject {
public:
    TDNSQueryProperties() = default;
    ~TDNSQueryProperties() override;
    TDNSQueryProperties(const TDNSQueryProperties&) = delete;
    TDNSQueryProperties& operator=(const TDNSQueryProperties&) = delete;
    // Clears the cache object's contents (it must exist).
    void Clear();

    TDNSQueryCacheObject* CacheObject = nullptr;  // owned
    bool UseCache = false;
    int32_t Retry = 0;
    int32_t Timeout = 0;  // seconds
    std::string Server[16];
    int32_t ServerCount = 0;
    std::atomic<int32_t> Last{0};
};

// The process-wide DNS settings; nil at start. The unit's shut-down frees it.
extern std::atomic<TDNSQueryProperties*> DNSProperties;

// Receives connection failures and one line per lookup when set.
using TDNSLogHook = void (*)(const std::string& Line);
extern std::atomic<TDNSLogHook> DNSLogHook;

// "A", "NS", "CNAME", "SOA", "PTR", "MX", "TXT", "AAAA", "SRV", "NAPTR",
// "ALL"; empty for other numbers.
std::string DNSTypeName(int32_t QType);

// Raised inside the reply reader for a malformed reply; ProcessResponse
// turns it into False.
CORVANE_DECLARE_EXCEPTION(EDNSFormatError, Exception);

class TDnsQuery : public TObject {
public:
    TDnsQuery();
    ~TDnsQuery() override;
    TDnsQuery(const TDnsQuery&) = delete;
    TDnsQuery& operator=(const TDnsQuery&) = delete;

    virtual bool SocketDataAvailable(std::string& ErrorText);
    // True when a reply was received and accepted; the fields and arrays
    // then describe it.
    virtual bool DNSLookup(std::string_view Value, int32_t QType, bool SkipPerfLog = false);
    virtual bool MXLookup(std::string_view Domain) { return DNSLookup(Domain, 15, false); }
    virtual bool ALookup(std::string_view Host) { return DNSLookup(Host, 1, false); }
    virtual bool AAAALookup(std::string_view Host) { return DNSLookup(Host, 28, false); }
    // With ReverseIP_ the question is the reversed address under
    // ".in-addr.arpa" or ".ip6.arpa"; without, the question name is empty.
    virtual bool PTRLookup(std::string_view IP, bool ReverseIP_);
    virtual bool TXTLookup(std::string_view Host) { return DNSLookup(Host, 16, false); }
    virtual std::string BuildRequestHeader(uint16_t ID, int32_t OPCode, bool Recursion, uint16_t QDCount,
                                           uint16_t ANCount, uint16_t NSCount, uint16_t ARCount);
    virtual std::string BuildQuestionSection(std::string_view QName, uint16_t QType, uint16_t QClass);
    virtual std::string BuildAnswer(std::string_view Name, uint16_t QType, uint16_t QClass, uint32_t TTL,
                                    std::string_view Data);

    // Reads FResponseBufStr; IDIgnore accepts any id.
    bool ProcessResponse(bool IDIgnore);

    // The wire-format readers. Positions are offsets into Msg; each answers
    // the position after what it read and raises EDNSFormatError when the
    // data runs past the end of Msg or a name's pointers do not end.
    static size_t ExtractName(const std::string& Msg, size_t From, std::string& Name, bool Part,
                              bool CharacterString);
    static std::string EncodeName(std::string_view Name);
    // Whether Name can be asked as it is: labels of 1 to 63 bytes, at most
    // 253 bytes in all, one trailing dot allowed. Lookups of other names
    // answer false without asking.
    static bool IsQueryableName(std::string_view Name);
    static size_t DecodeQuestion(const std::string& Msg, size_t From, std::string& Name, int32_t& QType,
                                 int32_t& QClass);
    static size_t DecodeAnswer(const std::string& Msg, size_t From, std::string& Name, int32_t& QType,
                               int32_t& QClass, int32_t& TTL, size_t& RDataPos, int32_t& RDataLen);
    static size_t DecodeMXData(const std::string& Msg, size_t From, int32_t& Preference, std::string& Exchange);
    static size_t DecodeAData(const std::string& Msg, size_t From, uint32_t& Address);
    static size_t DecodeAAAAData(const std::string& Msg, size_t From, TIPv6Address& Address);
    static size_t DecodePTRData(const std::string& Msg, size_t From, std::string& Hostname);
    // The record's character-strings joined, within RDataLen bytes.
    static size_t DecodeTXTData(const std::string& Msg, size_t From, int32_t RDataLen, std::string& Data);
    static size_t DecodeSRVData(const std::string& Msg, size_t From, int32_t& Priority, int32_t& Weight,
                                int32_t& Port, std::string& Target);
    static size_t DecodeNAPTRData(const std::string& Msg, size_t From, int32_t& Order, int32_t& Preference,
                                  std::string& Flags, std::string& Service, std::string& Regexp,
                                  std::string& Replacement);

    void InitPerformanceMeassure(std::string_view Desc);
    std::string GetPerformanceReport();

    // Accessors; an index out of range gives the empty value.
    std::string GetAnswerName(int32_t nIndex) const;
    int32_t GetAnswerType(int32_t nIndex) const;
    int32_t GetAnswerClass(int32_t nIndex) const;
    int32_t GetAnswerTTL(int32_t nIndex) const;
    int32_t GetAnswerTag(int32_t nIndex) const;
    int32_t GetMXPreference(int32_t nIndex) const;
    std::string GetMXExchange(int32_t nIndex) const;
    uint32_t GetAddress(int32_t nIndex) const;
    TIPv6Address GetIPv6Address(int32_t nIndex) const;
    std::string GetHostname(int32_t nIndex) const;

    int32_t TimeOut() const { return FTimeOut; }
    void SetTimeOut(int32_t Value) { FTimeOut = Value; }
    int32_t RetryCount() const { return FRetry; }
    void SetRetryCount(int32_t Value) { FRetry = Value; }
    uint16_t Port() const { return FPort; }
    void SetPort(uint16_t Value) { FPort = Value; }
    const std::string& Server() const { return FServer; }
    void SetServer(std::string_view Value) { FServer = Value; }
    TSocketType SocketType() const { return FSocketType; }
    void SetSocketType(TSocketType Value) { FSocketType = Value; }
    const std::string& ResponseBuf() const { return FResponseBufStr; }
    void SetResponseBuf(std::string_view Value) { FResponseBufStr = Value; }
    uint16_t QueryID() const { return FIDCount; }
    const std::string& QueryBuf() const { return FQueryBuf; }
    int32_t ResponseID() const { return FResponseID; }
    int32_t ResponseCode() const { return FResponseCode; }
    int32_t ResponseOpCode() const { return FResponseOpCode; }
    bool ResponseAuthoritative() const { return FResponseAuthoritative; }
    bool ResponseTruncation() const { return FResponseTruncation; }
    bool ResponseRecursionAvailable() const { return FResponseRecursionAvailable; }
    int32_t ResponseQDCount() const { return FResponseQDCount; }
    int32_t ResponseANCount() const { return FResponseANCount; }
    int32_t ResponseNSCount() const { return FResponseNSCount; }
    int32_t ResponseARCount() const { return FResponseARCount; }
    int32_t QuestionType() const { return FQuestionType; }
    int32_t QuestionClass() const { return FQuestionClass; }
    const std::string& QuestionName() const { return FQuestionName; }
    int32_t MXRecordCount() const { return FMXRecordCount; }
    int32_t ARecordCount() const { return FARecordCount; }
    int32_t PTRRecordCount() const { return FPTRRecordCount; }
    int32_t AAAARecordCount() const { return FAAAARecordCount; }

    std::unique_ptr<TPerformenceAnalyzer> PerformanceAnalyzer;
    TDNSQueryProperties* Properties = nullptr;  // not owned

protected:
    // Builds the question, asks the servers and logs; shared with the cache.
    bool NetworkLookup(std::string_view Value, int32_t QType, bool SkipPerfLog);
    bool QueryAllServers(int32_t QType);
    bool QueryServer(int32_t Index, int32_t QType);
    void AnalyzerStep(std::string_view Step);
    void SetAnswerTTL(int32_t nIndex, int32_t TTL) { FAnswerTTLArray[static_cast<size_t>(nIndex)] = TTL; }

    int32_t FTimeOut = 3;
    int32_t FRetry = 1;
    std::unique_ptr<TCustomWinSocket> FSocket;
    uint16_t FPort = 53;
    std::string FServer;
    uint16_t FIDCount = 0;
    TSocketType FSocketType = stUDP;
    std::string FQueryBuf;
    std::string FResponseBufStr;
    int32_t FResponseID = 0, FResponseCode = 0, FResponseOpCode = 0;
    bool FResponseAuthoritative = false, FResponseTruncation = false, FResponseRecursionAvailable = false;
    int32_t FResponseQDCount = 0, FResponseANCount = 0, FResponseNSCount = 0, FResponseARCount = 0;
    int32_t FQuestionType = 0, FQuestionClass = 0;
    std::string FQuestionName;
    int32_t FMXRecordCount = 0, FARecordCount = 0, FPTRRecordCount = 0, FAAAARecordCount = 0;
    std::vector<std::string> FAnswerNameArray;
    std::vector<int32_t> FAnswerTypeArray, FAnswerClassArray, FAnswerTTLArray, FAnswerTagArray;
    std::vector<int32_t> FMXPreferenceArray;
    std::vector<std::string> FMXExchangeArray;
    std::vector<uint32_t> FAddressArray;
    std::vector<TIPv6Address> FIPv6AddressArray;
    std::vector<std::string> FHostnameArray;
};

// Unit shut-down: frees DNSProperties.
void FiniDNSQueryUnit();

} // namespace corvane
