#pragma once
// The content-line engine under every vCard, calendar and note: TVersitParser
// holds an object as an ordered list of content lines (TVersitItem: name,
// parameters, value), reads text into that list and writes it back, in the
// 8-bit rule set (backslash escapes, UTF-8) or the 7-bit one
// (quoted-printable with CHARSET). It knows nothing of what a property means;
// the typed classes derive from it. The unit also holds the shared routines
// of versit text: escaping, parameter lookups, name tables, the split of
// structured values and the CATEGORIES writer.
//
// Reading takes any bytes in time and memory linear in the text: nested
// components are skipped by a depth counter (no recursion) and their text is
// sliced out once; the reader never fails.
//
// Ownership: a parser owns its items; items live in a deque, so a
// PVersitItem stays valid across later appends and ends only with
// RemoveItem or ClearVersit. The lookup hashes hold pointers into the items
// and own nothing but their inner collections.
// Thread-safety: none; an object belongs to one thread at a time.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace corvane {

class THashObjectCollection;
class TObjectCollection;

enum TVersitEncoding : uint8_t { veNone, veQuoted, veBase64, vePlain };
enum TVersitFormat : uint8_t { vf8bit, vf7bit };
enum TVersitClass : uint8_t { vcPublic, vcPrivate, vcConfidential };
enum TVersitKind : uint8_t { vkIndividual, vkGroup, vkOrg };
enum TVersitCalendarType : uint8_t { vctEvent, vctToDo, vctJournal, vctFreeBusy };
enum TVersitStatus : uint8_t {
    vsNone,
    vsTENTATIVE,
    vsCONFIRMED,
    vsCANCELLED,
    vsNEEDSACTION,
    vsCOMPLETED,
    vsINPROCESS,
    vsDRAFT,
    vsFINAL,
    vsACCEPTED,
    vsDECLINED,
    vsDELEGATED
};
enum TVersitTransp : uint8_t { vtOpaque, vtTransparent };
enum TAlarmAction : uint8_t { aaAudio, aaDisplay, aaEmail, aaProcedure, aaNone };
enum TVersitFBType : uint8_t { vfbBUSY, vfbFREE, vfbBUSYUNAVAILABLE, vfbBUSYTENTATIVE };
enum TVersitValue : uint8_t { vtURL, vtBinary };

struct TVersitAttribute {
    std::string Name;
    std::string Value;
    std::string PropName;  // kept X- parameters only: the carrying property
    std::string PropMD5;   // kept X- parameters only: MD5 hex of its value
    int32_t PropIndex = 0; // kept X- parameters only: which of the lines with that name and value
    TVersitEncoding Encoding = veNone;
};
using TVersitAttributeList = std::vector<TVersitAttribute>;

// A TObject so that the lookup collections can hold it.
class TVersitItem : public TObject {
public:
    TVersitAttributeList Attributes;
    std::string Name;   // upper case with any group prefix as read
    std::string Value;  // decoded
    std::string Plain;  // raw value as read, only when asked for
    TVersitEncoding Encoding = veNone;
};
using PVersitItem = TVersitItem*;

struct TVersitContent {
    std::string Method;
    std::string Version;
    TVersitFormat Format = vf8bit;
    std::string ProdID;
    std::string Other;       // raw text between the header and the items
    std::string ObjectType;  // name of the outermost BEGIN
    std::deque<TVersitItem> Items;
    std::string Content;               // the text last read
    std::string DefaultFormatVersion;  // a VERSION below it selects vf7bit
};

// Name tables, indexed by their enumeration or by a type flag's position.
// An empty entry stands for "no such word" and is never written.
extern const char* const VersitClassNames[3];
extern const char* const VersitKindNames[3];
extern const char* const VersitCalendarTypeNames[4];
extern const char* const VersitStatusNames[12];
extern const char* const VersitTranspNames[2];
extern const char* const VersitAlarmActionNames[5];
extern const char* const VersitFBTypeNames[4];
extern const char* const VersitAddressTypes[8];
extern const char* const VersitURLTypes[3];
extern const char* const VersitPhoneTypes[20];
extern const char* const VersitEmailTypes[13];
extern const char* const VersitIMTypes[6];
// Copied into ProdID by the typed writers; empty unless a host sets it.
extern std::string VersitProdID;

class TVersitParser : public TObject {
public:
    TVersitParser();
    ~TVersitParser() override;
    TVersitParser(const TVersitParser&) = delete;
    TVersitParser& operator=(const TVersitParser&) = delete;

    // Empties ObjectType, ProdID, Other, Items and Content; Method, Version
    // and Format stay. Descendants clear their own fields unless DataOnly.
    virtual void ClearVersit(bool DataOnly);
    // Reads Obj, trimmed and given a final CR LF. True when it held a BEGIN.
    virtual bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false);
    // The whole object as text; Recreate matters only to descendants.
    virtual std::string GetVersit(bool Recreate = true);
    // The reader over Obj from 1-based Index; S is the current line and
    // FRead True when it has been used up. Obj must end with a line feed;
    // a last line without one is not read. With Embedded every nested
    // component becomes an item named after it holding its text; SetPlain
    // fills Plain. True when a BEGIN line was met at this level.
    virtual bool ParseVersit(const std::string& Obj, int32_t& Index, bool& FRead, std::string& S, bool Embedded,
                             bool SetPlain);
    // One content line without its line end. May add ENCODING, VALUE and
    // CHARSET parameters to Item.
    virtual std::string GetVersitItem(TVersitItem& Item);
    // Every item that passes Filter, each line followed by CR LF. The items
    // themselves are left as they are.
    virtual std::string GetVersitItems();
    // Appends an item without parameters; none, and nothing added, for an
    // empty Value.
    virtual PVersitItem AddItem(const std::string& Name, const std::string& Value, TVersitEncoding Encoding = veNone);

    std::string GetVersitFromDataItems();
    void InvalidatePropertyHash();
    // Nothing for an empty Name. With CheckIfExists the first parameter of
    // exactly that name is reused (its old value, AppendIfExists and Value
    // joined when AppendIfExists is given).
    void AddAttribute(TVersitItem& Item, const std::string& Name, const std::string& Value,
                      TVersitEncoding Encoding = veNone, bool CheckIfExists = false,
                      const std::string& AppendIfExists = {});
    // 7-bit format only: sets CHARSET "UTF-8" for 8-bit bytes and ENCODING
    // "QUOTED-PRINTABLE" for 8-bit bytes or a line feed in Value (the item's
    // own value when Value is empty).
    void CheckFormatAttributes(TVersitItem& Item, const std::string& Value = {});
    // False for an index outside the items; ends every PVersitItem.
    bool RemoveItem(int32_t Idx);
    // None when no item has Name (bare name, any case). With StartFrom or
    // LastItem the items from *StartFrom (or 0) are scanned for that exact
    // bare name: the first match, or the last with LastItem; *StartFrom gets
    // the index after it. Else with MD5Match the item of that name whose
    // value has that MD5 hex digest. Else the last item of that name.
    PVersitItem FindItem(const std::string& Name, int32_t* StartFrom = nullptr, const std::string& MD5Match = {},
                         bool LastItem = false);
    // Appends every item of bare name Name (any case), in input order.
    void FindItems(const std::string& Name, TObjectCollection& List);
    // FindItem(Name)'s Plain or Value; empty when there is none.
    std::string GetItemValue(const std::string& Name, bool Plain = false, PVersitItem* pItem = nullptr);

    TVersitContent Data;
    std::string Filter;  // "+A,B" writes only A and B; "A,B" leaves them out

protected:
    std::unique_ptr<THashObjectCollection> PropertyHash;
    bool PropertyHashed = false;
    std::unique_ptr<THashObjectCollection> PropertiesHash;
    bool PropertiesHashed = false;
    std::unique_ptr<THashObjectCollection> PropertyMD5Hash;
    // Bytes that are not UTF-8 after any named charset read as Windows-1252
    // in every format; else only in the 7-bit one.
    bool FUnnamedBytesAreAnsi = false;

private:
    // GetVersitItems appended to Out.
    void AppendVersitItems(std::string& Out);
    // Appends the line to Out; false, and nothing appended, when the value
    // escapes to nothing. The parameters written are
    // Edit, which the writer may change, or the item's own when Edit is
    // null (allowed only for 8-bit values that are not Base64). V is
    // scratch for the value.
    bool WriteItem(const TVersitItem& Item, TVersitAttributeList* Edit, std::string& Out, std::string& V);
};

// An attachment of a card, note or calendar component: a reference
// (vtURL) or the data itself (vtBinary, Base64 on the wire).
struct TvAttachment {
    TVersitValue ValueType = vtURL;
    std::string Name;   // file name (X-ORACLE-FILENAME)
    std::string Value;  // the reference or the bytes
    std::string Type_;  // media type (FMTTYPE)
};
using TvAttachments = std::vector<TvAttachment>;

// Adds the ATTACH line; nothing for an empty Value.
void AddVersitAttachment(TVersitParser& Parser, const TvAttachment& Attachment);
void ParseVersitAttachment(const TVersitItem& Item, TvAttachment& Attachment);

void UnescapeVersitText(std::string& S);
void EscapeVersitText(std::string& S, TVersitFormat Format);
std::string GetEscapedVersitText(const std::string& S, TVersitFormat Format);
std::string QuoteVersitParamValue(const std::string& S, TVersitFormat Format);
// One part of a structured or list value. In the 7-bit format Quoted makes
// it quoted-printable even without 8-bit bytes or line feeds: the line's
// ENCODING parameter covers all parts, so they are encoded alike.
std::string GetEscapedVersitPart(const std::string& S, TVersitFormat Format, bool Quoted);
// GetEscapedVersitPart appended to Out, without the copies between.
void AppendEscapedVersitPart(const std::string& S, TVersitFormat Format, bool Quoted, std::string& Out);
// Whether GetEscapedVersitText(S, Format) is empty: S is, or holds lone
// carriage returns only, which the 8-bit writer drops.
bool EscapesToNothing(const std::string& S, TVersitFormat Format);
// Whether the 7-bit format writes S quoted-printable (8-bit bytes or a
// line feed).
bool NeedsQuotedPrintable(std::string_view S);
// The value of the first parameter named exactly Name; empty when none.
std::string GetAttributeValue(const TVersitItem& Item, std::string_view Name);
// The parameter's value, or its name when the value is empty.
std::string GetAttributeToken(const TVersitAttribute& Attribute);
// The name between the first and second "." (trimmed), else the whole name.
std::string GetBarePropertyName(const TVersitItem& Item);
std::string GetBarePropertyName(std::string_view Name);
// The same, as a view into Name.
std::string_view BarePropertyNameView(std::string_view Name);
// Whether a card's line of this bare name holds bytes rather than text
// (pictures and keys), whatever its encoding.
bool IsCardBinaryProperty(std::string_view Bare);
// The first index of 0..High whose entry equals Text in any case; 0 with
// Found False when none does.
int32_t LookupVersitName(const char* const* Table, int32_t High, std::string_view Text, bool& Found);
// The raw parts of a structured or list value, split at every Separator
// that no odd run of backslashes escapes; escapes stay in the parts. At
// least one part, empty for an empty Raw.
std::vector<std::string_view> SplitVersitValue(std::string_view Raw, char Separator);
// Component N (from 0) of a structured value split at unescaped ";",
// decoded by the item's encoding and converted from its CHARSET.
std::string GetStructuredComponent(std::string_view Raw, int32_t N, const TVersitItem& Item);
// One part of such a value, already split off, decoded as above.
std::string DecodeStructuredPart(std::string_view Part, const TVersitItem& Item);
// Adds the comma list Text as one CATEGORIES item; none for an empty list.
PVersitItem AddVersitCategories(const std::string& Text, TVersitParser& Parser);
// Lower case, without a leading "mailto:".
std::string StripMailto(std::string_view Text);
TVersitAttribute* AddVersitAttributeToList(TVersitAttributeList& List, const std::string& Name,
                                           const std::string& Value, const std::string& PropName,
                                           const std::string& PropMD5, TVersitEncoding Encoding);

}  // namespace corvane
