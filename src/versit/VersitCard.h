#pragma once
// A vCard (2.1, 3.0 or 4.0) held as typed fields: name, organisation,
// addresses, phones, e-mail and messaging addresses, URLs, pictures, dates
// and single-valued properties. The reader fills the fields from a parsed
// card, the writer turns them into content lines of the version the card
// holds (4.0 for a new card in the 8-bit format, 2.1 in the 7-bit one).
// Extensions and the related properties (RELATED, TZ ...) are kept through
// TXVersitParser.
//
// Reading replaces every field; a picture given as a URI other than a data:
// URI is kept as its line and written back unchanged. A value that is not
// UTF-8 and names no charset is read as Windows-1252, in every version;
// pictures and keys (unless given by reference) keep their bytes.
//
// Ownership and threads as for TVersitParser.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "versit/VersitUnit.h"

namespace corvane {

struct TvCardName {
    std::string FamilyName, GivenName, AddName, PrefixName, SuffixName;
};

struct TvCardPicture {
    std::string Data;   // the decoded picture
    std::string Type_;  // media type
};

struct TvCardOrg {
    std::string Title, Role;
    TvCardPicture Logo;
    std::string OrgName, OrgUnit, OrgOtherUnit;
};

// Type flags: position i stands for entry i of the line's type table.
struct TvCardAddress {
    std::array<bool, 8> Types{};  // VersitAddressTypes
    std::string PostOffice, Extended, Street, Locality, Region, PostalCode, Country, Label_;
};
using TvCardAddresses = std::vector<TvCardAddress>;

struct TvCardPhone {
    std::array<bool, 20> Types{};  // VersitPhoneTypes
    std::string Phone;
};
using TvCardPhoneArray = std::vector<TvCardPhone>;

struct TvCardURL {
    std::array<bool, 3> Types{};  // VersitURLTypes
    std::string URL;
};
using TvCardURLArray = std::vector<TvCardURL>;

struct TvCardEmail {
    std::array<bool, 13> Types{};  // VersitEmailTypes
    bool Primary = false;          // for the converters; not in the text
    std::string Email;             // lower case, without "mailto:"
    std::string Name;              // CN of a group member
};

struct TvCardIM {
    std::array<bool, 6> Types{};  // VersitIMTypes
    std::string IM;
};

class TvCard : public TXVersitParser {
public:
    TvCard();

    void ClearVersit(bool DataOnly) override;
    // SetPlain is ignored: the card always keeps raw values.
    bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
    // With Recreate the items go first (the fields stay).
    std::string GetVersit(bool Recreate = true) override;
    void GetItems() override;
    // _VKind and _VMember by Version: KIND and MEMBER from 4.0 on.
    void SetVersionKeys();
    // Makes the fields what SetVersit would read from the text GetVersit
    // writes, without writing or reading it, for a card of a new 3.0
    // contact whose values are plain printable ASCII with nothing to escape
    // and which holds no dates, pictures, key, categories, attachments or
    // kept extensions. False for any other card, whose fields are then
    // untouched. Either way the object's name, version and format are set
    // as writing sets them.
    bool ReadBackInPlace();

    std::string UID;
    TVersitClass Class_ = vcPublic;
    TVersitKind Kind = vkIndividual;
    uint32_t Sex = 0;
    std::string Categories;
    std::string FN;
    std::string Mailer;
    std::string Geo;
    std::string Note;
    std::string AltNote;  // HTML
    std::string FBURL;
    std::string Key;  // binary
    TvCardURLArray URL;
    std::string AssistantName, ManagerName, SpouseName;
    std::string NickName;
    std::string OfficeLocation;
    std::string SortString;
    TDateTime Created = 0, Modified = 0, DTStamp = 0;
    TvCardName Name;
    TDateTime BDay = 0, Anniversary = 0;
    TvCardOrg Org;
    TvCardPicture Photo;
    TvCardAddresses Address;
    TvCardPhoneArray Phone;
    std::vector<TvCardEmail> Email;
    std::vector<TvCardIM> IM;
    TvAttachments Attachments;
    std::string _VKind = "X-KIND";
    std::string _VMember = "X-MEMBER";

protected:
    bool IsModelledName(const std::string& Name) const override;

private:
    void ReadPicture(const char* Property, TvCardPicture& Picture);
    std::string Component(const TVersitItem& Item, int32_t N);
    // Parts 0, 1, ... of the item's structured value into Fields, as Component.
    void Components(const TVersitItem& Item, std::initializer_list<std::string*> Fields);
    static std::string ComponentText(std::string Result);
};

}  // namespace corvane
