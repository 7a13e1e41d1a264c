#include "mail/FilterScan.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "lib/CharsetUnit.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringEncodings.h"
#include "lib/XMLText.h"
#include "mail/BayesianUnit.h"
#include "mail/ContentFilterUnit.h"
#include "mail/FilterConditions.h"
#include "mail/MessageAttachments.h"
#include "mail/MimeWalker.h"
#include "mail/SMTPConnection.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

constexpr char ScanEntryEnd = '\xFF';
// Encoded lines are decoded from their first 255 characters only.
constexpr size_t MaxScanLine = 255;
// Decoded text waits for its line end before it is converted and tested,
// so that a character or a word split by an encoded line break is whole;
// text without line ends is taken once this much has gathered.
constexpr size_t MaxScanHeldText = 1024;

std::atomic<uint32_t> BodyExpressionBudget{DefaultBodyExpressionBudgetMs};

bool IsExpression(uint8_t ContainType) { return ContainType == ctRegEx || ContainType == ctNoRegEx; }

// Never destroyed: a delivery thread may still scan while the process exits.
TScanTextObserver& ScanObserver() {
    static auto& o = *new TScanTextObserver;
    return o;
}


bool IsBodyScanKind(uint8_t K) { return K == htBody || K == htBodyA; }
bool IsAttachmentScanKind(uint8_t K) {
    return K == htAttachment || K == htHasAttachment || K == htStripAttachment || K == htRenameAttachment;
}
bool ActsOnMessageFile(uint8_t K) { return K == htStripAttachment || K == htRenameAttachment; }

// One entry of a Filters text; Operand points into that text.
struct TScanEntry {
    size_t TruthAt;
    uint8_t Kind, Contain, Options;
    std::string_view Operand;
};

// The entries of Filters in order. A text that breaks the layout (a
// caller's own) ends the list where it breaks.
std::vector<TScanEntry> ParseScanEntries(const std::string& Filters) {
    std::vector<TScanEntry> r;
    size_t at = 0;
    while (at + 8 <= Filters.size()) {
        const char* p = Filters.data() + at;
        if (p[1] != ';' || p[3] != ';' || p[5] != ';' || p[7] != ';') break;
        const size_t end = Filters.find(ScanEntryEnd, at + 8);
        const size_t stop = end == std::string::npos ? Filters.size() : end;
        r.push_back({at, static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[4]), static_cast<uint8_t>(p[6]),
                     std::string_view(Filters).substr(at + 8, stop - at - 8)});
        at = stop + 1;
    }
    return r;
}

void AddScanEntries(const TContentFilterConditions& Conditions, TContentFilterRecord& Record) {
    for (const TContentFilterCondition& c : Conditions) {
        const std::string entry = BuildScanEntry(c.HeaderType, c.ContainType, c.Contain, c.StringAttrib);
        if (entry.empty()) continue;
        Record.Filters += entry;
        if (IsAttachmentScanKind(c.HeaderType)) Record.IsAttachment = true;
        if (IsBodyScanKind(c.HeaderType)) Record.IsBody = true;
        if (c.HeaderType == htSpamProcess) Record.SpamProcess = true;
    }
}

// Text that needs no conversion to reach UTF-8: 7-bit bytes without NUL
// and ESC in a charset that keeps ASCII as it is (not the UTF-7, UTF-16,
// UTF-32 and HZ families, whose ASCII bytes may stand for other text).
bool IsPlainAsciiIn(std::string_view Charset, std::string_view Text) {
    for (const char c : Text)
        if (c == 0 || c == 27 || static_cast<unsigned char>(c) >= 128) return false;
    const std::string cs = LowerCase(Charset);
    for (const char* family : {"utf-7", "utf7", "utf-16", "utf16", "utf-32", "utf32", "ucs", "unicode", "hz"})
        if (cs.compare(0, std::char_traits<char>::length(family), family) == 0) return false;
    return true;
}

class TFilterScanner : public TMimeWalker {
public:
    TFilterScanner(TSMTPConnection& Conn, TContentFilterRecord& Record)
        : FConn(Conn), FRec(Record), FEntries(ParseScanEntries(Record.Filters)),
          FWordLimit(SharedSettings().BayesWordLimit),
          FMarkMissingCharset(SharedSettings().BayesMissingCharset != 0) {}

    // After the file is closed: the names strip and rename entries saw.
    void Finish() {
        if (FBodyWords) FRec.AnyBody = true;
        for (const std::string& name : FHeldNames) {
            for (const TScanEntry& e : FEntries)
                if (ActsOnMessageFile(e.Kind)) Fold(e, Evaluate(e, e.Options, name));
        }
    }

protected:
    void OnLine(const std::string&) override {}
    void OnPartStart(const std::string&) override {}
    void OnHeader(const TPartHeader& H) override {
        if (!FTopRead) {
            FTopRead = true;
            if (FRec.SpamProcess) {
                for (const std::string& name : FRec.WordList->HeaderList) {
                    const std::string value = GetHeaderValue(H.RawHeader, name);
                    if (!value.empty())
                        FWords += FRec.WordList->LoadWordList(DecodeHeaderText(value), FWordLimit);
                }
            }
        }
        if (FRec.SpamProcess && IsURLOnlyCharset(H.Charset)) FRec.WordList->URLOnly = true;
        if (H.TransferEncoding == "base64" && H.ContentType != "application/ics") ++FRec.Base64PartsCount;
        if (H.Name.empty()) {
            if (H.ContentType == "text/html") ++FRec.HasHTMLPart;
            if (H.ContentType == "text/plain" || H.ContentType.empty()) ++FRec.HasTextPart;
        }
        if (H.ContentType.compare(0, 6, "image/") == 0) FRec.HasImage = true;
    }
    void OnLeafStart(const TPartHeader& H, bool, size_t) override {
        ++FPart;
        FType = H.ContentType;
        FCharset = H.Charset;
        FCode = TransferEncodingCode(H.TransferEncoding);
        FHTML = FType == "text/html";
        FTextType = FType.empty() || FType.compare(0, 5, "text/") == 0;
        FPrev.clear();
        FHeld.clear();
        FTail.clear();
        FInUU = false;
        FAttachment = !H.Name.empty();
        if (!FAttachment) return;
        // The name the strip and the rename find the part by: a condition
        // that holds for this name acts on this part.
        const std::string name = AttachmentPartName(H, Charset, /*UTF8=*/true);
        if (FRec.SpamProcess) FRec.Attachments += LowerCaseUTF8(name) + "\r\n";
        if (FRec.IsAttachment) TestAttachmentName(name);
    }
    void OnLeafLine(const std::string& Line) override {
        if (FAttachment) return;
        if (FInUU) {
            if (!Line.empty()) {
                const std::string data = DecodeTransferData(teUUEncode, Line);
                if (FRec.IsBody) TestBody(data);
                if (FRec.SpamProcess && FTextType) AddWords(data);
                return;
            }
            FInUU = false;
        }
        if (FCode == teAsIs) {
            TakeText(Line, Line);
            return;
        }
        const std::string_view raw = std::string_view(Line).substr(0, MaxScanLine);
        std::string decoded;
        DecodeTransferData(FCode, raw, decoded);
        if (FCode == teBase64)
            FRec.Base64MaxLen = std::max<int32_t>(FRec.Base64MaxLen, static_cast<int32_t>(Line.size()));
        // Text is tested up to its last line end; the rest waits for the
        // next line, so that a multi-byte character cut by an encoded line
        // break still converts (line by line it would not).
        FHeld += decoded;
        const size_t lf = FHeld.rfind('\n');
        std::string unit;
        if (lf != std::string::npos) {
            unit = FHeld.substr(0, lf + 1);
            FHeld.erase(0, lf + 1);
        } else if (FHeld.size() >= MaxScanHeldText) {
            unit.swap(FHeld);
        } else {
            return;
        }
        TakeEncoded(unit);
    }
    void OnLeafEnd(bool) override {
        if (FAttachment) return;
        if (!FHeld.empty()) {
            std::string unit;
            unit.swap(FHeld);
            TakeEncoded(unit);
        }
        // The word carried from the last line has no line left to join:
        // it is a word of its own, not lost.
        if (!FTail.empty() && FRec.SpamProcess && FTextType) {
            std::string tail;
            tail.swap(FTail);
            AddWords(tail);
        }
    }

private:
    void TakeEncoded(const std::string& Unit) {
        if (FRec.SpamProcess && FTextType) {
            std::string words = FTail + Unit;
            SplitWordTail(words, FTail);
            TakeText(Unit, words);
        } else {
            TakeText(Unit, {});
        }
    }
    // Text: one decoded line in the part's charset; Words: its text for
    // the word list (with the word carried from the line before).
    void TakeText(const std::string& Text, const std::string& Words) {
        std::string text = Text;
        if (!FCharset.empty() && !IsPlainAsciiIn(FCharset, text)) text = IconvConvert(FCharset, "utf-8", Text);
        if (ScanObserver()) ScanObserver()(FPart, FType, text);
        if (FRec.IsBody) {
            // A phrase broken over two encoded lines is seen whole.
            if (FCode == teAsIs) {
                TestBody(text);
            } else {
                TestBody(FPrev + text);
                FPrev = text;
            }
        }
        if (FRec.SpamProcess && FTextType) AddWords(FCode == teAsIs ? Text : Words);
        if (FRec.IsAttachment) {
            std::string name;
            if (IsUUBeginLine(TrimRight(text), name)) {
                TestAttachmentName(CleanAttachmentName(name));
                FInUU = true;
            }
        }
    }
    void AddWords(const std::string& Text) {
        if (FWords >= FWordLimit || !FRec.WordList) return;
        // The limit is checked between texts; one text adds at most the
        // limit itself, or a 1 MB line would add a quarter of a million
        // tokens (and a longer one more).
        const int32_t n = FRec.WordList->LoadWordList(
            FHTML && Text.find('<') != std::string::npos ? StripHTMLTags(Text) : Text, FWordLimit);
        FWords += n;
        if (n > 0) FBodyWords = true;
        if (FMarkMissingCharset && FRec.WordList->CharactersHigher && FCharset.empty())
            FRec.WordList->MissingCharsetHigher = true;
    }
    void TestBody(const std::string& Text) {
        // Timed once per text, from its first expression on: a clock read
        // per expression and line would cost more than many a match.
        bool timed = false;
        uint32_t start = 0;
        for (const TScanEntry& e : FEntries) {
            if (!IsBodyScanKind(e.Kind) || Settled(e)) continue;
            const uint8_t options = FHTML ? e.Options : static_cast<uint8_t>(e.Options & ~saStripHTML);
            if (!IsExpression(e.Contain)) {
                Fold(e, Evaluate(e, options, Text));
                continue;
            }
            if (FExpressionsStopped) continue;
            if (!timed) {
                timed = true;
                start = GetTickCount();
            }
            Fold(e, Evaluate(e, options, Text));
        }
        if (!timed) return;
        FExpressionMs += GetTickCount() - start;
        if (FExpressionMs > BodyExpressionBudget.load(std::memory_order_relaxed)) StopExpressions();
    }
    // A backtracking expression may cost up to the match limit on every
    // line: over a large body that would hold the delivery thread for
    // minutes. Once the message's budget is spent, the body expressions not
    // yet decided are false, so the message passes them.
    void StopExpressions() {
        FExpressionsStopped = true;
        for (const TScanEntry& e : FEntries)
            if (IsBodyScanKind(e.Kind) && IsExpression(e.Contain) && !Settled(e)) Truth(e) = 0;
        LogLine(ltSMTP, "SYSTEM",
                "Content filter: body expressions of " + FConn.FileName.Str() + " stopped after " +
                    std::to_string(FExpressionMs) + " ms.; their undecided conditions are false");
    }
    void TestAttachmentName(const std::string& Name) {
        bool held = false;
        for (const TScanEntry& e : FEntries) {
            if (!IsAttachmentScanKind(e.Kind)) continue;
            // Stripping or renaming rewrites the file: not while it is read.
            if (ActsOnMessageFile(e.Kind)) {
                held = true;
                continue;
            }
            if (!Settled(e)) Fold(e, Evaluate(e, e.Options, Name));
        }
        if (held) FHeldNames.push_back(Name);
    }
    bool Evaluate(const TScanEntry& E, uint8_t Options, const std::string& Text) {
        return EvaluateHeaderCondition(FConn, E.Kind, E.Contain, -1, Options, Text, E.Operand, FRec.OwnerFolder);
    }
    char& Truth(const TScanEntry& E) { return FRec.Filters[E.TruthAt]; }
    // Whether no further answer can change the entry's byte (the test, which
    // has no other effect here, is then skipped).
    bool Settled(const TScanEntry& E) {
        const bool set = Truth(E) != 0;
        if (E.Options & saAnyItem) return set;
        if (E.Options & saAllItems) return !set;
        return IsNegativeComparison(E.Contain) ? !set : set;
    }
    void Fold(const TScanEntry& E, bool Answer) {
        char& b = Truth(E);
        if (E.Options & saAnyItem) {
            if (Answer) b = 1;
        } else if (E.Options & saAllItems) {
            if (!Answer) b = 0;
        } else if (IsNegativeComparison(E.Contain)) {
            if (!Answer) b = 0;
        } else if (Answer) {
            b = 1;
        }
    }

    TSMTPConnection& FConn;
    TContentFilterRecord& FRec;
    std::vector<TScanEntry> FEntries;
    const int32_t FWordLimit;
    const bool FMarkMissingCharset;
    bool FTopRead = false, FHTML = false, FTextType = false, FAttachment = false, FInUU = false;
    bool FBodyWords = false, FExpressionsStopped = false;
    uint32_t FExpressionMs = 0;
    int32_t FPart = 0, FCode = teAsIs, FWords = 0;
    std::string FType, FCharset, FPrev, FHeld, FTail;
    std::vector<std::string> FHeldNames;
};

} // namespace

bool IsNegativeComparison(uint8_t ContainType) {
    switch (ContainType) {
    case ctIsNot: case ctNoContain: case ctNoStart: case ctNoEnd: case ctNoContainList: case ctNoRegEx:
    case ctNoContainFile:
        return true;
    default:
        return false;
    }
}

bool IsScanKind(uint8_t HeaderType) {
    switch (HeaderType) {
    case htBody: case htAttachment: case htBodyA: case htHasAttachment: case htStripAttachment:
    case htRenameAttachment: case htSpamProcess:
        return true;
    default:
        return false;
    }
}

std::string BuildScanEntry(uint8_t HeaderType, uint8_t ContainType, std::string_view Operand, uint8_t Options) {
    if (!IsScanKind(HeaderType)) return {};
    char truth;
    if (Options & saAnyItem) {
        truth = 0;
    } else if (Options & saAllItems) {
        truth = 1;
    } else {
        truth = IsNegativeComparison(ContainType) ? 1 : 0;
    }
    std::string r;
    r.reserve(Operand.size() + 9);
    r += truth;
    r += ';';
    r += static_cast<char>(HeaderType);
    r += ';';
    r += static_cast<char>(ContainType);
    r += ';';
    r += static_cast<char>(Options);
    r += ';';
    r += Operand;
    r += ScanEntryEnd;
    return r;
}

void RunFilterScan(TSMTPConnection& Conn, TContentFilterRecord& Record) {
    if (Record.Read) return;
    Record.Read = true;
    if (!Record.Bypass) {
        Record.Filters.clear();
        if (Record.Global) {
            for (const TContentFilterItem& f : SystemContentFilters())
                if (f.Active) AddScanEntries(f.Conditions, Record);
        } else if (Record.Conditions) {
            AddScanEntries(*Record.Conditions, Record);
            Record.Read = false;
        }
    }
    if (Record.Filters.empty() && !Record.SpamProcess) return;
    if (Record.SpamProcess && !Record.WordList) Record.WordList.reset(new TWordList());
    TFilterScanner scanner(Conn, Record);
    if (!scanner.Open(Conn.FileName.Str())) return;
    scanner.Walk();
    scanner.Finish();
}

bool EvaluateBodyCondition(TSMTPConnection& Conn, uint8_t HeaderType, uint8_t ContainType,
                           TContentFilterRecord& Record, std::string_view Operand, uint8_t Options) {
    const bool answer = IsNegativeComparison(ContainType);
    RunFilterScan(Conn, Record);
    if (HeaderType == htSpamProcess) return answer;
    for (const TScanEntry& e : ParseScanEntries(Record.Filters))
        if (e.Kind == HeaderType && e.Contain == ContainType && e.Options == Options && e.Operand == Operand)
            return Record.Filters[e.TruthAt] != 0;
    return answer;
}

void SetScanTextObserver(TScanTextObserver Observer_) { ScanObserver() = std::move(Observer_); }

void SetBodyExpressionBudgetForTesting(uint32_t Ms) {
    BodyExpressionBudget.store(Ms == 0 ? DefaultBodyExpressionBudgetMs : Ms);
}

} // namespace corvane
