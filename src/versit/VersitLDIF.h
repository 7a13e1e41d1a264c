#pragma once
// Directory entries in LDIF and vCards: each entry of an LDIF text becomes a
// vCard by the attribute map of a Windows directory ("sn", "mail",
// "proxyaddresses", "thumbnailphoto" ...), and a card becomes the attribute
// lines of an entry.
//
// Reading takes any bytes in time and memory linear in the text: an entry
// ends at any blank line (CR LF or LF line ends), a "::" value is
// Base64-decoded once, a "<" value (a URL) is kept as its text and never
// fetched. Password attributes ("userpassword", "unicodepwd" ...), and
// attributes named like a card's frame lines ("begin", "end", "version"
// ...), are never stored on a card. Text that is not UTF-8 fills the card's
// fields read as Windows-1252. DNs are read with the lib unit's DN routines.
//
// Ownership: a converter owns the card it is building until GetvCard hands
// it over. Thread-safety: none; a converter belongs to one thread at a time.
// The free functions are safe on any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "versit/VersitCard.h"

namespace corvane {

// The base of the entry converters; it maps nothing itself.
class TLDIFTovCard : public TObject {
public:
    // Takes one attribute of the current entry: Name lower case, Value
    // decoded.
    virtual void ProcessLDIFItem(PVersitItem Item) = 0;
    // Ends the entry: its vCard text, empty when no attribute came. With
    // vCard the card is handed over to the caller.
    virtual std::string GetvCard(std::unique_ptr<TvCard>* vCard) = 0;
};

class TLDIFTovCardDefault : public TLDIFTovCard {
public:
    // With RememberKnownADFields every attribute, mapped or not, is also
    // kept as a content line of the card; else only the unmapped ones.
    explicit TLDIFTovCardDefault(bool RememberKnownADFields);
    void ProcessLDIFItem(PVersitItem Item) override;
    std::string GetvCard(std::unique_ptr<TvCard>* vCard) override;

private:
    void Reset();
    void AddAddress(const std::string& Value, int32_t TypeIdx);
    void SetSplitAddressPart(std::string TvCardAddress::*Part, const std::string& Value);
    void AddPhone(const std::string& Value, std::initializer_list<const char*> Types);
    void AddEmail(const std::string& Value, bool Primary);

    bool FParsing = false;
    int32_t SplitAddrIdx = -1;
    std::unique_ptr<TvCard> vCard;
    bool FRememberKnownADFields;
};

// Writes content lines as LDIF attribute lines: "name: value", or
// "name:: Base64" for a value that is not an RFC 2849 safe string.
class TLDIFObject : public TVersitParser {
public:
    std::string GetVersitItem(TVersitItem& Item) override;
};

// The vCard text (3.0) of one LDIF entry; empty when it has no attribute.
// With Card the converter's card is handed over. Without a Converter a
// temporary one with RememberKnownADFields is used.
void ConvertLDIFEntryToVCard(std::string_view EntryText, TLDIFTovCardDefault* Converter,
                             std::unique_ptr<TvCard>* Card, std::string& Result, bool RememberKnownADFields);

// The vCard texts of every entry of the text, in order, concatenated.
// Entries are separated by blank lines; "version:" and comment lines are
// skipped. Without a Converter a temporary one that keeps only unmapped
// attributes is used.
void LDIFTextToVCard(std::string_view LDIFText, TLDIFTovCardDefault* Converter, std::string& Result);

// The attribute lines of Card (no "dn" line; the caller adds the entry's
// name), each ending with CR LF.
void VCardToLDIF(TvCard& Card, std::string& Result);

// Whether Value is written after a single ":": RFC 2849's safe string (no
// NUL, CR or LF, no byte above 127, no leading blank, ":" or "<"), and
// neither end a blank or control byte, which a reader would trim.
bool IsLDIFSafeString(std::string_view Value);

}  // namespace corvane
