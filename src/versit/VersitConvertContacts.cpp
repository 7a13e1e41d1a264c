/*
 * Moves contacts between item XML and the card model. Reading parses the text, takes its first
 * element as the item and overwrites or merges its fields into a card, looking children up through
 * an index built once per contact. Writing chooses one of several layouts from the option bits,
 * builds an element tree and serialises it. Both directions share the phone slot and address group
 * tables, so the type flags a value gets when read lead it back to the same element when written.
 * The reader empties the lists it rebuilds before the helpers append to them, and that order must
 * stay.
 */
#include "versit/VersitConvertContacts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/Base64.h"
#include "lib/MailAddresses.h"
#include "lib/XMLUnit.h"
#include "versit/VersitConvertUnit.h"

namespace corvane {

namespace {

// Indices into the type tables of the card's records.
constexpr size_t AdrUntyped = 0, AdrHome = 5, AdrWork = 6;
constexpr size_t UrlWork = 2;
constexpr size_t MailInternet = 0;
constexpr size_t IMPersonal = 0;
// Positions in the Types table of a phone record, not a dense list; a value changed here silently
// moves numbers to another type.
enum : size_t {
    PhPref = 1, PhWork = 2, PhHome = 3, PhVoice = 4, PhFax = 5, PhCell = 7, PhPager = 8, PhCar = 11,
    PhISDN = 12, PhRadio = 15, PhTelex = 17, PhCallback = 18, PhAssistant = 19,
};
// Fills the unused places of a slot's type lists. It is no index, so a loop over those lists has
// to test for it before touching Types.
constexpr size_t NoType = 99;

// Chooses the namespace prefix of a written element; pxNone leaves the name bare even for
// ActiveSync.
enum TPrefix : uint8_t { pxContacts, pxContacts2, pxNone };

// Ties one phone element to the type flags that identify its number. Must flags are also the ones
// a newly read number receives; MustNot flags keep neighbouring slots apart.
struct TPhoneSlot {
    const char* Element;
    size_t Must[3];
    size_t MustNot[4];
    bool Extended;  // SIF, or ActiveSync with the extended option
    TPrefix Prefix;
};

// The exclusions make similar slots distinct. A number typed work, voice and preferred fits
// BusinessTelephoneNumber; without preferred it fits Business2TelephoneNumber; with work alone it
// fits CompanyMainTelephoneNumber. A new row needs its element in LookedUpNames too, or its
// look-up falls back to a scan of the children.
const TPhoneSlot PhoneSlots[] = {
    {"AssistnameTelephoneNumber", {PhAssistant, NoType, NoType}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"BusinessFaxNumber", {PhWork, PhFax, NoType}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"BusinessTelephoneNumber", {PhWork, PhVoice, PhPref}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"Business2TelephoneNumber", {PhWork, PhVoice, NoType}, {PhPref, NoType, NoType, NoType}, false, pxContacts},
    {"CarTelephoneNumber", {PhCar, NoType, NoType}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"CompanyMainTelephoneNumber", {PhWork, NoType, NoType}, {PhVoice, PhFax, PhPref, NoType}, false, pxContacts2},
    {"HomeFaxNumber", {PhHome, PhFax, NoType}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"HomeTelephoneNumber", {PhHome, PhVoice, PhPref}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"Home2TelephoneNumber", {PhHome, PhVoice, NoType}, {PhPref, NoType, NoType, NoType}, false, pxContacts},
    {"MobileTelephoneNumber", {PhCell, NoType, NoType}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"PagerNumber", {PhPager, NoType, NoType}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"RadioTelephoneNumber", {PhRadio, NoType, NoType}, {NoType, NoType, NoType, NoType}, false, pxContacts},
    {"CallbackTelephoneNumber", {PhCallback, NoType, NoType}, {NoType, NoType, NoType, NoType}, true, pxNone},
    {"ISDNNumber", {PhISDN, NoType, NoType}, {NoType, NoType, NoType, NoType}, true, pxNone},
    {"OtherFaxNumber", {PhFax, NoType, NoType}, {PhHome, PhWork, NoType, NoType}, true, pxNone},
    {"PrimaryTelephoneNumber", {PhPref, NoType, NoType}, {PhHome, PhWork, PhVoice, PhFax}, true, pxNone},
    {"TelexNumber", {PhTelex, NoType, NoType}, {NoType, NoType, NoType, NoType}, true, pxNone},
};

// True when all Must flags are set and no MustNot flag is. Flags named in neither list are
// ignored, so a number can fit several slots.
bool MatchesSlot(const TvCardPhone& Phone, const TPhoneSlot& Slot) {
    for (size_t T : Slot.Must)
        if (T != NoType && !Phone.Types[T]) return false;
    for (size_t T : Slot.MustNot)
        if (T != NoType && Phone.Types[T]) return false;
    return true;
}

// The first fitting number in list order, or nullptr. The pointer goes into Card.Phone and is good
// only until that list grows.
TvCardPhone* FindPhone(TvCard& Card, const TPhoneSlot& Slot) {
    for (auto& P : Card.Phone)
        if (MatchesSlot(P, Slot)) return &P;
    return nullptr;
}

// Prefix is the start of the group's element names: "Home" with the ending "AddressCity" gives
// "HomeAddressCity". Type is the flag that marks the card's address for the group.
struct TAddressGroup {
    const char* Prefix;
    size_t Type;
};
const TAddressGroup AddressGroups[] = {{"Business", AdrWork}, {"Home", AdrHome}, {"Other", AdrUntyped}};

// The first address carrying the flag, whatever other flags it has; nullptr when there is none.
// The pointer does not survive growth of Card.Address.
TvCardAddress* FindAddress(TvCard& Card, size_t Type) {
    for (auto& A : Card.Address)
        if (A.Types[Type]) return &A;
    return nullptr;
}

// Every element name the reader looks up in a contact, each with a slot.
constexpr std::string_view LookedUpNames[] = {
    "Anniversary", "AssistantName", "Birthday", "CompanyName", "FileAs", "FirstName", "Department", "JobTitle",
    "LastName", "ManagerName", "MiddleName", "NickName", "OfficeLocation", "Spouse", "Suffix", "Title",
    "Certificate", "FreeBusyURL", "Profession", "Sensitivity", "WebPage", "Email1Address", "Email2Address",
    "Email3Address", "IMAddress", "IM2Address", "IMAddress2", "IM3Address", "IMAddress3", "Picture", "Photo",
    "Attachments", "BusinessAddressCity", "BusinessAddressCountry", "BusinessAddressPostalCode",
    "BusinessAddressPostOfficeBox", "BusinessAddressState", "BusinessAddressStreet", "HomeAddressCity",
    "HomeAddressCountry", "HomeAddressPostalCode", "HomeAddressPostOfficeBox", "HomeAddressState",
    "HomeAddressStreet", "OtherAddressCity", "OtherAddressCountry", "OtherAddressPostalCode",
    "OtherAddressPostOfficeBox", "OtherAddressState", "OtherAddressStreet", "AssistnameTelephoneNumber",
    "BusinessFaxNumber", "BusinessTelephoneNumber", "Business2TelephoneNumber", "CarTelephoneNumber",
    "CompanyMainTelephoneNumber", "HomeFaxNumber", "HomeTelephoneNumber", "Home2TelephoneNumber",
    "MobileTelephoneNumber", "PagerNumber", "RadioTelephoneNumber", "CallbackTelephoneNumber", "ISDNNumber",
    "OtherFaxNumber", "PrimaryTelephoneNumber", "TelexNumber",
};
constexpr size_t NameCount = std::size(LookedUpNames);

// The slot of a name of that table by an open-addressed hash, built at
// compile time: a contact's some fifty look-ups and its children's names
// each cost a hash and one comparison.
class TNameTable {
public:
    // Stores index plus one, so that 0 can mean a free place. A name whose place is taken moves on
    // to the next free one, wrapping at the end of the table.
    constexpr TNameTable() {
        for (size_t i = 0; i < NameCount; ++i) {
            size_t H = Hash(LookedUpNames[i]);
            while (FSlots[H] != 0) H = (H + 1) % TableSize;
            FSlots[H] = static_cast<uint8_t>(i + 1);
        }
    }
    // NameCount for a name that is not in the table.
    constexpr size_t Find(std::string_view Name) const {
        // Hash reads the first and last byte, so an empty name has to be turned away before it.
        if (Name.empty()) return NameCount;
        // Follows the same steps as the constructor. A free place ends the search, because the
        // name would have been stored there at the latest.
        for (size_t H = Hash(Name); FSlots[H] != 0; H = (H + 1) % TableSize)
            if (LookedUpNames[FSlots[H] - 1] == Name) return FSlots[H] - 1;
        return NameCount;
    }

private:
    static constexpr size_t TableSize = 256;
    // Keeps at least half the table free, which guarantees that a search for an unknown name meets
    // a free place and ends. It also keeps index plus one within the uint8_t of a slot.
    static_assert(NameCount < TableSize / 2);
    // Mixes the length with four sampled bytes instead of reading the whole name. "Title" gives
    // 5*131 + 84*31 + 101*7 + 116*3 + 108 = 4422, which is place 70 modulo 256. The bytes are
    // taken as unsigned so that non-ASCII tags cannot yield a negative index.
    static constexpr size_t Hash(std::string_view N) {
        const auto B = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(N[i])); };
        return (N.size() * 131 + B(0) * 31 + B(N.size() - 1) * 7 + B(N.size() / 2) * 3 + B(N.size() * 3 / 4)) %
               TableSize;
    }
    uint8_t FSlots[TableSize] = {};
};
constexpr TNameTable NameTable;
// A repeated name would be found at its first index and not its second, so the comparison fails
// and the build stops.
constexpr bool EveryNameFindsItself() {
    for (size_t i = 0; i < NameCount; ++i)
        if (NameTable.Find(LookedUpNames[i]) != i) return false;
    return true;
}
static_assert(EveryNameFindsItself(), "a name is in the table twice");

// The node's children by name, as TXMLObject::Child finds them (exactly, or
// a prefixed tag by its local part; the first in document order), looked up
// many times per contact: each child's names are placed in their slots once
// instead of a scan of every child for each of some fifty names.
class TChildIndex {
public:
    // Keeps a reference to the node and plain pointers to its children, so the node must outlive
    // the index and its child list must not change meanwhile. "Contacts:Title" is offered under
    // its full tag, which has no slot, and under "Title", which has one.
    explicit TChildIndex(const TXMLObject& Node) : FNode(Node) {
        for (const auto& C : Node.Children) {
            const std::string_view Tag = C->XMLTagName;
            Place(Tag, C.get());
            if (!C->XMLNSTag) continue;
            const size_t Colon = Tag.find(':');
            if (Colon != std::string_view::npos) Place(Tag.substr(Colon + 1), C.get());
        }
    }
    const TXMLObject* Child(std::string_view Name) const {
        const size_t Slot = NameTable.Find(Name);
        // A table name that is absent gives nullptr straight from its slot; just names outside the
        // table cost a scan.
        return Slot < NameCount ? FFound[Slot] : Scan(Name);
    }
    // A missing element and an empty one both give empty text. Callers that must tell them apart
    // use Child.
    std::string Value(std::string_view Name) const {
        const TXMLObject* C = Child(Name);
        return C ? C->Value() : std::string();
    }

private:
    const TXMLObject& FNode;
    const TXMLObject* FFound[NameCount] = {};

    // Children come in document order: the first one keeps the slot.
    void Place(std::string_view Name, const TXMLObject* C) {
        const size_t Slot = NameTable.Find(Name);
        if (Slot < NameCount && !FFound[Slot]) FFound[Slot] = C;
    }
    // A name outside the table: the children in order.
    const TXMLObject* Scan(std::string_view Name) const {
        // Has to apply the same matching rules as the constructor, or a name would be found
        // differently depending on whether it is in the table.
        for (const auto& C : FNode.Children) {
            const std::string_view Tag = C->XMLTagName;
            if (Tag == Name) return C.get();
            if (!C->XMLNSTag) continue;
            const size_t Colon = Tag.find(':');
            if (Colon != std::string_view::npos && Tag.substr(Colon + 1) == Name) return C.get();
        }
        return nullptr;
    }
};

// Two accepted spellings for each of the three positions. The writer uses the second one,
// IMAddress2 and IMAddress3.
const char* const IMReadNames[3][2] = {
    {"IMAddress", "IMAddress"}, {"IM2Address", "IMAddress2"}, {"IM3Address", "IMAddress3"}};

// The first of the two names that is present; nullptr when neither is.
const TXMLObject* IMElement(const TChildIndex& Node, int32_t N) {
    // Presence decides, not content: an empty element under the first name hides a filled one
    // under the second.
    if (const TXMLObject* E = Node.Child(IMReadNames[N][0])) return E;
    return Node.Child(IMReadNames[N][1]);
}

// Appends to Card.Email, which the caller has emptied. Elements without a usable address are
// skipped and leave no gap, so an item with just Email2Address yields a list of one, written later
// as Email1Address.
void ReadEmails(const TChildIndex& Node, TvCard& Card) {
    for (const char* Name : {"Email1Address", "Email2Address", "Email3Address"}) {
        const std::string Text = Node.Value(Name);
        if (Text.empty()) continue;
        TAnsiStringList Addresses, Names;
        SplitAddressList(Text, &Addresses, &Names, /*Unquote=*/true, /*Normalise=*/false, /*DecodeWords=*/false);
        if (Addresses.GetCount() == 0) continue;
        // An element may hold a whole address list; its first entry is taken, with the display
        // name from the parallel list.
        const std::string Bare = ExtractEmailAddress(Addresses.Get(0));
        if (Bare.empty()) continue;
        TvCardEmail Mail;
        Mail.Email = Bare;
        Mail.Name = Names.GetCount() > 0 ? Names.Get(0) : std::string();
        Mail.Types[MailInternet] = true;
        Card.Email.push_back(std::move(Mail));
    }
}

// With Merge the Nth element stands for the Nth entry of the existing list: a missing element
// leaves the entry alone, an empty one removes it. Without Merge the caller has emptied the list
// and non-empty texts are appended.
void ReadIMs(const TChildIndex& Node, TvCard& Card, bool Merge) {
    for (int32_t N = 0; N < 3; ++N) {
        const TXMLObject* E = IMElement(Node, N);
        if (!E) continue;
        const std::string Text = E->Value();
        TvCardIM IM;
        IM.IM = Text;
        IM.Types[IMPersonal] = true;
        if (!Merge) {
            if (!Text.empty()) Card.IM.push_back(std::move(IM));
        } else if (static_cast<size_t>(N) < Card.IM.size()) {
            // Each element keeps its own entry of the list it merges into.
            Card.IM[N] = std::move(IM);
        } else if (!Text.empty()) {
            Card.IM.push_back(std::move(IM));
        }
    }
    // Removal waits until all three elements are placed, since erasing earlier would shift the
    // positions. With entries a, b, c and an empty second element, the third still meets c, and a,
    // c remain.
    if (Merge) std::erase_if(Card.IM, [](const TvCardIM& IM) { return IM.IM.empty(); });
}

}  // namespace

// Result stays empty when the text has no element. The return value tells separately whether the
// XML was complete, so a truncated text can give false together with a filled Result.
bool ContactsXMLToVCard(std::string_view XMLText, bool IsEAS, int32_t Options, std::string& Result,
                        TvCard* Card) {
    Result.clear();
    // Owns the card when the caller passes none, and has to live until the versit text has been
    // taken from it.
    std::unique_ptr<TvCard> Own;
    if (!Card) {
        Own = std::make_unique<TvCard>();
        // A card made here is written as 3.0, the version clients read.
        Own->Data.Version = "3.0";
        Card = Own.get();
    }
    bool Found = false;
    const bool Whole = ReadContactsXML(XMLText, IsEAS, Options, *Card, Found);
    if (Found) Result = Card->GetVersit();
    return Whole;
}

// Changes the card in place. For an ordinary contact most single fields are overwritten even when
// their element is missing, which empties them; the note, the phone numbers and the photo follow
// rules of their own below.
bool ReadContactsXML(std::string_view XMLText, bool IsEAS, int32_t Options, TvCard& C, bool& Found) {
    Found = false;
    TXMLObject Doc;
    Doc.ParseXML(XMLText);
    const TXMLObject* NodePtr = FirstElement(Doc);
    // Without an element the card has not been touched yet, and Found is still false.
    if (!NodePtr) return Doc.Complete();
    const TXMLObject& Node = *NodePtr;
    Found = true;
    const bool Extended = (Options & EASOptionExtended) != 0;
    const bool SIFOrExt = !IsEAS || Extended;
    const bool IsGroup = Node.Child("Members") != nullptr;

    // Addresses are rebuilt for all clients. Messaging entries are emptied except in extended
    // ActiveSync, where ReadIMs merges by position and needs the old list; this condition and the
    // Merge argument below must stay opposites. Extended contacts replace attachments and photo as
    // a whole, whereas a group leaves them alone.
    C.Email.clear();
    if (!IsEAS || !Extended) {
        C.IM.clear();
    } else if (!IsGroup) {
        C.Attachments.clear();
        C.Photo.Data.clear();
    }

    // The note changes just when the item brings a body; otherwise the old text is kept.
    if (Node.Child("Body") || Node.Child("CompressedRTF")) {
        // ReadEASBody is given the element that holds the body parts: the Body element itself with
        // the AirSyncBody option, else the item. An item with CompressedRTF but no Body also falls
        // back to the item.
        const TXMLObject* BodyNode = &Node;
        if (IsEAS && (Options & EASOptionAirSyncBody))
            if (const TXMLObject* B = Node.Child("Body")) BodyNode = B;
        C.Note = ReadEASBody(*BodyNode);
    }

    // Members, not a kind field, is what makes the item a group. It returns early, so names,
    // phones and addresses already in the card are not overwritten by elements a group does not
    // have.
    if (IsGroup) {
        C.Kind = vkGroup;
        C.Categories = ReadXMLCategories(Node, "Categories", IsEAS);
        C.FN = Node.ChildValue("DLName");
        UpdateEASSensitivity(Node.ChildValue("Sensitivity"), C.Class_);
        for (const auto& M : Node.Child("Members")->Children) {
            if (M->XMLTagName != "Member") continue;
            TvCardEmail Mail;
            Mail.Email = M->ChildValue("Address");
            Mail.Name = M->ChildValue("Name");
            C.Email.push_back(std::move(Mail));
        }
        return Doc.Complete();
    }

    // Built after the group branch, which needs few look-ups. The item's children are not changed
    // from here on, as the index requires.
    const TChildIndex Index(Node);
    C.Anniversary = ReadEASContactDate(Index.Value("Anniversary"), IsEAS);
    C.AssistantName = Index.Value("AssistantName");
    C.BDay = ReadEASContactDate(Index.Value("Birthday"), IsEAS);
    C.Org.OrgName = Index.Value("CompanyName");
    C.FN = Index.Value("FileAs");
    C.Name.GivenName = Index.Value("FirstName");
    C.Org.OrgUnit = Index.Value("Department");
    C.Org.Title = Index.Value("JobTitle");
    C.Name.FamilyName = Index.Value("LastName");
    C.ManagerName = Index.Value("ManagerName");
    C.Name.AddName = Index.Value("MiddleName");
    C.NickName = Index.Value("NickName");
    C.OfficeLocation = Index.Value("OfficeLocation");
    C.SpouseName = Index.Value("Spouse");
    C.Name.SuffixName = Index.Value("Suffix");
    C.Name.PrefixName = Index.Value("Title");

    const std::string Categories = ReadXMLCategories(Node, "Categories", IsEAS);
    // Plain ActiveSync without categories keeps the card's own; SIF and extended clients can empty
    // them.
    if (SIFOrExt || !Categories.empty()) C.Categories = Categories;
    // The writer sends these elements under the same condition, so for a plain ActiveSync client
    // their absence says nothing and the card's values stay.
    if (SIFOrExt) {
        C.Key = Index.Value("Certificate");
        C.FBURL = Index.Value("FreeBusyURL");
        C.Org.Role = Index.Value("Profession");
        UpdateEASSensitivity(Index.Value("Sensitivity"), C.Class_);
    }

    // Room for every group at once: a card's addresses are moved each time
    // the list grows.
    C.Address.reserve(C.Address.size() + std::size(AddressGroups));
    for (const auto& G : AddressGroups) {
        // One name buffer per group, its ending replaced for each element.
        std::string Name = G.Prefix;
        const size_t Base = Name.size();
        auto Element = [&](std::string_view Ending) {
            // Cuts the name back to the group's prefix, dropping the ending of the previous call.
            Name.resize(Base);
            Name += Ending;
            return Index.Value(Name);
        };
        TvCardAddress A;
        A.Types[G.Type] = true;
        A.Locality = Element("AddressCity");
        A.Country = Element("AddressCountry");
        A.PostalCode = Element("AddressPostalCode");
        A.PostOffice = Element("AddressPostOfficeBox");
        A.Region = Element("AddressState");
        A.Street = Element("AddressStreet");
        // The record is replaced as a whole, including its other type flags. When the card has no
        // address of the group one is appended even if all elements were empty, so after a read
        // each group has a record.
        if (TvCardAddress* Old = FindAddress(C, G.Type))
            *Old = std::move(A);
        else
            C.Address.push_back(std::move(A));
    }

    {
        TvCardURL U;
        U.Types[UrlWork] = true;
        U.URL = Index.Value("WebPage");
        // Replaces the first work URL, the one the writer sends, and leaves URLs of other types in
        // place.
        auto It = std::find_if(C.URL.begin(), C.URL.end(), [](const TvCardURL& X) { return X.Types[UrlWork]; });
        if (It != C.URL.end())
            *It = std::move(U);
        else
            C.URL.push_back(std::move(U));
    }

    // Numbers are merged one slot at a time: a missing or empty element leaves the card's number
    // as it is.
    for (const auto& Slot : PhoneSlots) {
        if (Slot.Extended && !SIFOrExt) continue;
        const std::string Number = Index.Value(Slot.Element);
        if (Number.empty()) continue;
        // Changes just the text of a number already in the card, so flags beyond those of the slot
        // survive.
        if (TvCardPhone* P = FindPhone(C, Slot)) {
            P->Phone = Number;
            continue;
        }
        TvCardPhone P;
        // The new number gets exactly the Must flags, so the slot finds it again on writing.
        // Business2TelephoneNumber sets work and voice but not preferred, which keeps it out of
        // BusinessTelephoneNumber.
        for (size_t T : Slot.Must)
            if (T != NoType) P.Types[T] = true;
        P.Phone = Number;
        C.Phone.push_back(std::move(P));
    }

    ReadEmails(Index, C);
    ReadIMs(Index, C, /*Merge=*/IsEAS && Extended);

    // Without the element the photo stays as it is here, which for an extended ActiveSync contact
    // means empty, as it was cleared above.
    if (const TXMLObject* Pic = Index.Child(IsEAS ? "Picture" : "Photo")) {
        C.Photo.Data = Base64Decode(Pic->Value());
        C.Photo.Type_ = Pic->Attribute("TYPE");
    }

    if (IsEAS && Extended) {
        if (const TXMLObject* List = Index.Child("Attachments")) ReadXMLAttachments(*List, C.Attachments);
    }

    return Doc.Complete();
}

namespace {

// The trimmed text between the first pair of certificate markers, or empty when either is missing.
// The end marker is searched from behind the begin marker, 27 characters on, so a stray earlier
// one is not taken.
std::string CertificateText(const std::string& Key) {
    constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view End = "-----END CERTIFICATE-----";
    const size_t B = Key.find(Begin);
    if (B == std::string::npos) return {};
    const size_t From = B + Begin.size();
    const size_t E = Key.find(End, From);
    if (E == std::string::npos) return {};
    return Trim(std::string_view(Key).substr(From, E - From));
}

// Adds children to the item's root with the prefix the client needs, so the field list can be
// written once for both. It borrows the root, which must outlive it.
class TContactWriter {
public:
    TContactWriter(TXMLObject& Root, bool IsEAS) : FRoot(Root), FIsEAS(IsEAS) {}
    TXMLObject* Add(TPrefix Prefix, std::string_view Name, std::string_view Value) {
        return FRoot.AddChild(Tag(Prefix, Name), Value);
    }
    // With pxContacts, "Title" becomes "Contacts:Title" for ActiveSync and stays "Title" for SIF.
    std::string Tag(TPrefix Prefix, std::string_view Name) const {
        if (!FIsEAS || Prefix == pxNone) return std::string(Name);
        return (Prefix == pxContacts ? "Contacts:" : "Contacts2:") + std::string(Name);
    }

private:
    TXMLObject& FRoot;
    bool FIsEAS;
};

// The e-mail addresses to write: quoted for ActiveSync where the address
// holds list punctuation, duplicates dropped, at most Max.
std::vector<std::string> EmailsToWrite(const TvCard& Card, bool IsEAS, size_t Max) {
    std::vector<std::string> Out;
    for (const auto& M : Card.Email) {
        // Max counts the addresses kept, not those looked at: with a limit of 3 the list a, a, b,
        // c, d gives a, b, c.
        if (Out.size() >= Max) break;
        std::string A = M.Email;
        // Quoting comes before the duplicate test, so addresses are compared in the form in which
        // they are written.
        if (IsEAS && A.find_first_of("(),:;[]") != std::string::npos) A = "\"" + A + "\"";
        if (std::find(Out.begin(), Out.end(), A) != Out.end()) continue;
        Out.push_back(std::move(A));
    }
    return Out;
}

// Asks for the given flags and excludes none, unlike MatchesSlot, so a preferred and a second work
// number are equally good and list order decides.
const TvCardPhone* FirstPhone(const TvCard& Card, std::initializer_list<size_t> Types) {
    for (const auto& P : Card.Phone) {
        bool All = true;
        for (size_t T : Types) All = All && P.Types[T];
        if (All) return &P;
    }
    return nullptr;
}

std::string PhoneOf(const TvCardPhone* P) { return P ? P->Phone : std::string(); }

}  // namespace

// The layouts are tried in a fixed order: recipient, address list entry, group, full contact. If
// both option bits are set, the recipient layout wins.
void VCardToContactsXML(TvCard& Card, bool IsEAS, int32_t Options, std::string& Result) {
    Result.clear();
    const bool Extended = (Options & EASOptionExtended) != 0;
    const bool SIFOrExt = !IsEAS || Extended;
    const std::string Certificate = CertificateText(Card.Key);
    TXMLObject Doc;

    if (Options & EASOptionRecipient) {
        TXMLObject* R = Doc.AddChild("Recipient");
        R->AddChild("Name", Card.FN);
        int32_t N = 0;
        for (const auto& A : EmailsToWrite(Card, IsEAS, 3))
            R->AddChild("Email" + std::to_string(++N) + "Address", A);
        R->AddChild("Certificate", Certificate);
        Result = UTF8DocumentXML(Doc);
        return;
    }
    if (Options & EASOptionGAL) {
        TXMLObject* P = Doc.AddChild("Properties");
        P->AddChild("Gal:FirstName", Card.Name.GivenName);
        P->AddChild("Gal:LastName", Card.Name.FamilyName);
        P->AddChild("Gal:FileAs", Card.FN);
        P->AddChild("Gal:NickName", Card.NickName);
        P->AddChild("Gal:Title", Card.Name.PrefixName);
        P->AddChild("Gal:CompanyName", Card.Org.OrgName);
        P->AddChild("Gal:OfficeLocation", Card.OfficeLocation);
        P->AddChild("Gal:BusinessTelephoneNumber", PhoneOf(FirstPhone(Card, {PhWork, PhVoice})));
        P->AddChild("Gal:HomeTelephoneNumber", PhoneOf(FirstPhone(Card, {PhHome, PhVoice})));
        P->AddChild("Gal:MobileTelephoneNumber", PhoneOf(FirstPhone(Card, {PhCell})));
        const auto Mails = EmailsToWrite(Card, IsEAS, 1);
        // The element is added with empty text when the card has no address, which also guards the
        // access to the first one.
        P->AddChild("Gal:Email1Address", Mails.empty() ? std::string() : Mails[0]);
        Result = UTF8DocumentXML(Doc);
        return;
    }

    // Full items of groups exist just for extended ActiveSync; other clients get an empty Result.
    // The test stands after the two short layouts, so those work for groups as well.
    if (Card.Kind == vkGroup && !(IsEAS && Extended)) return;

    TXMLObject* Root;
    if (IsEAS) {
        Root = Doc.AddChild("ApplicationData");
        // Declares the prefixes that Tag and the body elements use; a further prefix needs its
        // declaration here.
        Root->AddAttribute("xmlns:Contacts", "urn:Contacts");
        Root->AddAttribute("xmlns:Contacts2", "urn:Contacts2");
        Root->AddAttribute("xmlns:AirSyncBase", "urn:AirSyncBase");
    } else {
        Root = Doc.AddChild("contact");
    }
    TContactWriter W(*Root, IsEAS);

    // The plain Body element is written even for an empty note, whereas the AirSyncBase form is
    // left out when there is no text.
    if (!(Options & EASOptionAirSyncBody)) {
        W.Add(pxContacts, "Body", Card.Note);
    } else if (IsEAS && !Card.Note.empty()) {
        TXMLObject* B = Root->AddChild("AirSyncBase:Body");
        B->AddChild("Type", "1");
        B->AddChild("Data", Card.Note);
        Root->AddChild("AirSyncBase:NativeBodyType", "1");
    }

    // Reached by extended ActiveSync alone, given the test above. Members are written without the
    // limit of three and without dropping duplicates, as they are the group's content.
    if (Card.Kind == vkGroup) {
        WriteXMLCategories(*Root, W.Tag(pxContacts, "Categories"), Card.Categories, IsEAS);
        Root->AddChild("DLName", Card.FN);
        Root->AddChild("Sensitivity", EASSensitivityText(Card.Class_, true));
        if (!Card.Email.empty()) {
            TXMLObject* Members = Root->AddChild("Members");
            for (const auto& M : Card.Email) {
                TXMLObject* Member = Members->AddChild("Member");
                Member->AddChild("Address", M.Email);
                Member->AddChild("Name", M.Name);
            }
        }
        Result = UTF8DocumentXML(Doc);
        return;
    }

    W.Add(pxContacts, "Anniversary", WriteEASContactDate(IsEAS, Card.Anniversary));
    W.Add(pxContacts, "AssistantName", Card.AssistantName);
    W.Add(pxContacts, "Birthday", WriteEASContactDate(IsEAS, Card.BDay));
    WriteXMLCategories(*Root, W.Tag(pxContacts, "Categories"), Card.Categories, IsEAS);
    W.Add(pxContacts, "CompanyName", Card.Org.OrgName);
    W.Add(pxContacts, "Department", Card.Org.OrgUnit);
    W.Add(pxContacts, "FileAs", Card.FN);
    W.Add(pxContacts, "FirstName", Card.Name.GivenName);
    W.Add(pxContacts, "JobTitle", Card.Org.Title);
    W.Add(pxContacts, "LastName", Card.Name.FamilyName);
    W.Add(pxContacts2, "ManagerName", Card.ManagerName);
    W.Add(pxContacts, "MiddleName", Card.Name.AddName);
    W.Add(pxContacts2, "NickName", Card.NickName);
    W.Add(pxContacts, "OfficeLocation", Card.OfficeLocation);
    W.Add(pxContacts, "Spouse", Card.SpouseName);
    W.Add(pxContacts, "Suffix", Card.Name.SuffixName);
    W.Add(pxContacts, "Title", Card.Name.PrefixName);
    // One WebPage element at most, from the first work URL.
    for (const auto& U : Card.URL)
        if (U.Types[UrlWork]) {
            W.Add(pxContacts, "WebPage", U.URL);
            break;
        }
    if (SIFOrExt) {
        W.Add(pxNone, "Certificate", Certificate);
        W.Add(pxNone, "FreeBusyURL", Card.FBURL);
        W.Add(pxNone, "Profession", Card.Org.Role);
        W.Add(pxNone, "Sensitivity", EASSensitivityText(Card.Class_, true));
    }
    if (IsEAS && Extended) W.Add(pxNone, "Gender", std::to_string(Card.Sex));

    for (const auto& G : AddressGroups) {
        const TvCardAddress* A = FindAddress(Card, G.Type);
        // A group without an address in the card is left out entirely instead of being written as
        // empty elements.
        if (!A) continue;
        const std::string P = G.Prefix;
        W.Add(pxContacts, P + "AddressCity", A->Locality);
        W.Add(pxContacts, P + "AddressCountry", A->Country);
        W.Add(pxContacts, P + "AddressPostalCode", A->PostalCode);
        W.Add(pxContacts, P + "AddressState", A->Region);
        W.Add(pxContacts, P + "AddressStreet", A->Street);
        if (SIFOrExt) W.Add(pxContacts, P + "AddressPostOfficeBox", A->PostOffice);
    }

    int32_t N = 0;
    for (const auto& A : EmailsToWrite(Card, IsEAS, 3))
        W.Add(pxContacts, "Email" + std::to_string(++N) + "Address", A);

    // Takes the first three different entries, so a duplicate does not use up one of the three
    // elements.
    std::vector<std::string> IMs;
    for (const auto& IM : Card.IM) {
        if (IMs.size() >= 3) break;
        if (std::find(IMs.begin(), IMs.end(), IM.IM) != IMs.end()) continue;
        IMs.push_back(IM.IM);
    }
    // The first name carries no number, the next ones are IMAddress2 and IMAddress3.
    for (size_t I = 0; I < IMs.size(); ++I)
        W.Add(pxContacts2, I == 0 ? std::string("IMAddress") : "IMAddress" + std::to_string(I + 1), IMs[I]);

    // Slots are filled independently, so one number can serve two: typed work and cell, it goes to
    // CompanyMainTelephoneNumber and to MobileTelephoneNumber. A slot without a number passes
    // empty text.
    for (const auto& Slot : PhoneSlots) {
        if (Slot.Extended && !SIFOrExt) continue;
        W.Add(Slot.Prefix, Slot.Element, PhoneOf(FindPhone(Card, Slot)));
    }

    if (!Card.Photo.Data.empty()) {
        if (IsEAS) {
            W.Add(pxContacts, "Picture", Base64Encode(Card.Photo.Data));
        } else {
            // The image type travels as an attribute for SIF, where the reader looks for it; the
            // ActiveSync picture is written without one.
            TXMLObject* Photo = W.Add(pxNone, "Photo", Base64Encode(Card.Photo.Data));
            Photo->AddAttribute("TYPE", Card.Photo.Type_);
        }
    }

    if (IsEAS && Extended && !Card.Attachments.empty()) WriteXMLAttachments(*Root, Card.Attachments);

    Result = UTF8DocumentXML(Doc);
    // Works on the finished text, so it has to follow the serialisation.
    if (!IsEAS) Result = SIFCleanup(Result);
}

}  // namespace corvane
