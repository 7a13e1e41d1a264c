#include "versit/VersitUnit.h"

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/MailAddresses.h"
#include "lib/NumberUnit.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "net/DigestUnit.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Calendar components model their online-meeting id themselves.
constexpr const char* kMeetingProperty = "X-CORVANE-MEETING";

// A VALUE other than TEXT asks for the value to be written without text
// escaping. That reads back the same only without backslashes (the reader
// still undoes escapes) and line breaks (which would start a line of their
// own); other control bytes become blanks, as they would when escaped. Bytes
// that are not UTF-8 are written as text too: written raw they lose the
// charset they were read under, and would read back converted.
bool WriteRaw(TVersitItem& Item) {
    if (Item.Encoding == veBase64 || Item.Value.find_first_of("\\\n") != std::string::npos) return false;
    if (!IsValidUtf8(Item.Value)) return false;
    for (char& c : Item.Value)
        if (static_cast<unsigned char>(c) < 32 && c != '\t') c = ' ';
    Item.Encoding = vePlain;
    return true;
}

// A kept parameter value as it reads back after a write: escaping blanks
// control bytes, and the reader trims values and drops quotes.
std::string KeptParamValue(const std::string& Value) {
    std::string V = Value;
    std::erase(V, '"');
    for (char& c : V)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    return Trim(V);
}

}  // namespace

bool IsWritableParamName(std::string_view Name) {
    if (Name.empty()) return false;
    for (char c : Name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// ---- TXVersitParser ----

TXVersitParser::TXVersitParser() { TXVersitParser::ClearVersit(false); }

void TXVersitParser::ClearVersit(bool DataOnly) {
    TVersitParser::ClearVersit(DataOnly);
    if (DataOnly) return;
    X.clear();
    X_Attributes.clear();
    FXParams.clear();
}

bool TXVersitParser::IsModelledName(const std::string& /*Name*/) const { return false; }

bool TXVersitParser::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
    const bool Result = TVersitParser::SetVersit(Obj, Embedded, SetPlain);
    X.clear();
    X_Attributes.clear();
    FXParams.clear();
    auto IsKept = [this](const TVersitItem& Item, const std::string& Bare) {
        bool Extension = Bare.starts_with("X-");
        for (size_t i = 0; !Extension && i < X_Related.size(); ++i) Extension = Item.Name == X_Related[i];
        // A nested component's name may hold ":" or ";" (the rest of its
        // BEGIN line), which as a line's name would read back as another
        // line; in its group too ("A:1.X-" is an X- line of group "A:1").
        return Extension && Bare != kMeetingProperty && !IsModelledName(Bare) &&
               Item.Name.find_first_of(":;") == std::string::npos;
    };
    // How many modelled lines of each name and value came before, to tell
    // which of several equal lines a kept parameter came from: counted, not
    // searched, so thousands of equal lines stay linear. Filled from the
    // first line that carries such a parameter on; most cards have none.
    // The keys view the lines' values, which stay put while this runs.
    std::unordered_map<std::string, std::unordered_map<std::string_view, int32_t>> Seen;
    size_t Counted = 0;
    auto CountUpTo = [&](size_t End) {
        for (; Counted < End; ++Counted) {
            const TVersitItem& Earlier = Data.Items[Counted];
            std::string Bare = GetBarePropertyName(Earlier);
            if (!IsKept(Earlier, Bare)) ++Seen[std::move(Bare)][Earlier.Value];
        }
    };
    for (size_t i = 0; i < Data.Items.size(); ++i) {
        const TVersitItem& Item = Data.Items[i];
        // By the name without its group: "X-A.N" is an N line of group X-A.
        const std::string Bare = GetBarePropertyName(Item);
        if (IsKept(Item, Bare)) {
            KeepLine(Item);
            continue;
        }
        std::string Digest;
        int32_t Index = 0;
        for (const auto& A : Item.Attributes) {
            if (!A.Name.starts_with("X-") || !IsWritableParamName(A.Name)) continue;
            if (Digest.empty()) {
                Digest = MD5String(Item.Value, true);
                CountUpTo(i);
                if (const auto Name = Seen.find(Bare); Name != Seen.end())
                    if (const auto It = Name->second.find(Item.Value); It != Name->second.end()) Index = It->second;
            }
            AddVersitAttributeToList(X_Attributes, A.Name, KeptParamValue(A.Value), Item.Name, Digest, veNone);
            X_Attributes.back().PropIndex = Index;
        }
    }
    return Result;
}

void TXVersitParser::KeepLine(const TVersitItem& Item) {
    // Binary values stay binary when written back.
    // Line names read back trimmed and in upper case; a nested component's
    // is kept as its BEGIN line gave it.
    AddVersitAttributeToList(X, UpperCase(Trim(Item.Name)), Item.Value, {}, {},
                             Item.Encoding == veBase64 ? veBase64 : veNone);
    FXParams.resize(X.size());
    for (const auto& A : Item.Attributes) {
        // The value is written back in UTF-8, whatever charset it came in;
        // a name with quotes or separators would read back as other text.
        if (A.Name == "CHARSET" || !IsWritableParamName(A.Name)) continue;
        AddVersitAttributeToList(FXParams.back(), A.Name, KeptParamValue(A.Value), Item.Name, {}, veNone);
    }
}

std::string TXVersitParser::GetVersit(bool Recreate) {
    auto SetParam = [this](TVersitItem& Item, const TVersitAttribute& A) {
        AddAttribute(Item, A.Name, A.Value, veNone, /*CheckIfExists=*/true);
    };
    // A kept line takes its own parameters back; parameters of other lines
    // find their line by name and value (they are X- parameters, never VALUE).
    for (size_t i = 0; i < X.size(); ++i) {
        PVersitItem Item = AddItem(X[i].Name, X[i].Value, X[i].Encoding);
        if (!Item || i >= FXParams.size()) continue;
        for (const auto& A : FXParams[i]) SetParam(*Item, A);
        // By the VALUE the line ends with: a later VALUE replaces an earlier.
        const std::string Value = GetAttributeValue(*Item, "VALUE");
        if (!Value.empty() && !SameText(Value, "TEXT")) WriteRaw(*Item);
    }
    // The lines of each name that has kept parameters, in order, by the
    // digests of their values.
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<PVersitItem>>> Lines;
    for (const auto& A : X_Attributes) {
        const std::string Bare = GetBarePropertyName(A.PropName);
        auto [At, Fresh] = Lines.try_emplace(Bare);
        if (Fresh)
            for (auto& Item : Data.Items)
                if (GetBarePropertyName(Item) == Bare) At->second[MD5String(Item.Value, true)].push_back(&Item);
        // The same one of the lines with its value as it was read from; the
        // first when there are fewer now.
        const auto Same = At->second.find(A.PropMD5);
        if (Same == At->second.end()) continue;
        const std::vector<PVersitItem>& Equal = Same->second;
        const size_t Index = A.PropIndex >= 0 ? static_cast<size_t>(A.PropIndex) : 0;
        SetParam(*Equal[Index < Equal.size() ? Index : 0], A);
    }
    return TVersitParser::GetVersit(Recreate);
}

int32_t TXVersitParser::FindX(const std::string& Name) const {
    for (size_t i = 0; i < X.size(); ++i)
        if (X[i].Name == Name) return static_cast<int32_t>(i);
    return -1;
}

bool TXVersitParser::DeleteX(const std::string& Name) {
    const int32_t i = FindX(Name);
    if (i < 0) return false;
    X.erase(X.begin() + i);
    if (static_cast<size_t>(i) < FXParams.size()) FXParams.erase(FXParams.begin() + i);
    return true;
}

void TXVersitParser::GetItems() {}

std::string TXVersitParser::GetVersitOfFields(bool Recreate) {
    if (Recreate) ClearVersit(true);
    GetItems();
    return TXVersitParser::GetVersit(Recreate);
}

void TXVersitParser::BeginItems(const char* ObjectType, const char* Version8, const char* Version7) {
    Data.ObjectType = ObjectType;
    if (Data.Version.empty()) Data.Version = Data.Format == vf8bit ? Version8 : Version7;
    // The version written decides how the text reads back: an object that
    // declares a current version is written in its rules (a text that named
    // an old version before a current one was read in the 7-bit rules).
    if (Data.Format == vf7bit && IsVersionNewerOrEqual(Data.Version, Data.DefaultFormatVersion, false))
        Data.Format = vf8bit;
    Data.ProdID = VersitProdID;
}

void TXVersitParser::ReadAttachments(TvAttachments& Attachments) {
    Attachments.clear();
    int32_t From = 0;
    while (PVersitItem Item = FindItem("ATTACH", &From)) {
        Attachments.emplace_back();
        ParseVersitAttachment(*Item, Attachments.back());
    }
}

// ---- TvNote ----

TvNote::TvNote() {
    Data.DefaultFormatVersion = "1.1";
    TvNote::ClearVersit(false);
}

bool TvNote::IsModelledName(const std::string& Name) const { return Name == "X-ALT-DESC"; }

void TvNote::ClearVersit(bool DataOnly) {
    TXVersitParser::ClearVersit(DataOnly);
    if (DataOnly) return;
    UID.clear();
    Class_ = vcPublic;
    Categories.clear();
    Summary.clear();
    Description.clear();
    AltDesc.clear();
    Body.clear();
    URL.clear();
    Temp.clear();
    Created = Modified = DTStamp = 0;
    Attachments.clear();
}

void TvNote::GetItems() {
    BeginItems("VNOTE", "1.1", "1.0");
    AddItem("SUMMARY", Summary);
    AddItem("DESCRIPTION", Description);
    if (PVersitItem Item = AddItem("X-ALT-DESC", AltDesc)) AddAttribute(*Item, "FMTTYPE", "text/html");
    AddItem("BODY", Body);
    AddVersitCategories(Categories, *this);
    AddItem("UID", UID);
    AddItem("CLASS", VersitClassNames[Class_ <= vcConfidential ? Class_ : vcPublic]);
    FormatVersitDateTime(1, tfUTC, nullptr, Created, "CREATED", this);
    FormatVersitDateTime(1, tfUTC, nullptr, Modified, "LAST-MODIFIED", this);
    if (DTStamp == 0) DTStamp = Created;
    FormatVersitDateTime(1, tfUTC, nullptr, DTStamp, "DTSTAMP", this);
    for (const auto& A : Attachments) AddVersitAttachment(*this, A);
}

std::string TvNote::GetVersit(bool Recreate) { return GetVersitOfFields(Recreate); }

bool TvNote::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
    const bool Result = TXVersitParser::SetVersit(Obj, Embedded, SetPlain);
    Summary = GetItemValue("SUMMARY");
    Description = GetItemValue("DESCRIPTION");
    PVersitItem Alt = nullptr;
    AltDesc = GetItemValue("X-ALT-DESC", false, &Alt);
    if (Alt && LowerCase(GetAttributeValue(*Alt, "FMTTYPE")) != "text/html") AltDesc.clear();
    Body = GetItemValue("BODY");
    Categories = GetItemValue("CATEGORIES");
    UID = GetItemValue("UID");
    bool Found = false;
    Class_ = static_cast<TVersitClass>(LookupVersitName(VersitClassNames, vcConfidential, GetItemValue("CLASS"), Found));
    DTStamp = ParseVersitDateTime(GetItemValue("DTSTAMP"), 1);
    Created = ParseVersitDateTime(GetItemValue("CREATED"), 1);
    Modified = ParseVersitDateTime(GetItemValue("LAST-MODIFIED"), 1);
    ReadAttachments(Attachments);
    return Result;
}

// ---- TvCalendarObject ----

TvCalendarObject::TvCalendarObject(TvCalendar* Parent) : ParentObject(Parent) {
    if (Parent) Data.Format = Parent->Data.Format;
    TvCalendarObject::ClearVersit(false);
}

bool TvCalendarObject::IsModelledName(const std::string& Name) const { return Name == "X-ALT-DESC"; }

void TvCalendarObject::ClearVersit(bool DataOnly) {
    TXVersitParser::ClearVersit(DataOnly);
    if (DataOnly) return;
    UID.clear();
    Sequence = 0;
    Class_ = vcPublic;
    Undisclosed = false;
    TimeFormat = tfUTC;
    TimeZoneIndex = 0;
    Geo.clear();
    Categories.clear();
    Description.clear();
    AltDesc.clear();
    Location.clear();
    Summary.clear();
    URL.clear();
    Organizer.clear();
    Contact.clear();
    DTStart = DTEnd = Completed = Due = Created = Modified = DTStamp = 0;
    Priority = PercentComplete = 0;
    Status = vsNone;
    Transp = vtOpaque;
    RecurrenceID = 0;
    Recurrence = TvRecurrence();
    Exceptions.clear();
    Attachments.clear();
    Attendees.clear();
    Alarms.clear();
    FreeBusy.clear();
    MeetingId.clear();
}

const TvTimeZone* TvCalendarObject::ZoneOfLine(const TVersitItem* Item, int32_t* Index) const {
    if (!Item || !ParentObject || ParentObject->TimeZones.empty()) return nullptr;
    const TVersitAttribute* TZID = nullptr;
    for (const auto& A : Item->Attributes)
        if (A.Name == "TZID") {
            TZID = &A;
            break;
        }
    if (!TZID) return nullptr;
    const TvTimeZones& Zones = ParentObject->TimeZones;
    size_t i = 0;
    if (const auto* Index = ParentObject->FZoneIndex) {
        const auto It = Index->find(TZID->Value);
        i = It == Index->end() ? Zones.size() : static_cast<size_t>(It->second);
    } else {
        while (i < Zones.size() && Zones[i].TZID != TZID->Value) ++i;
    }
    if (i >= Zones.size()) i = Zones.size() - 1;
    if (Index) *Index = static_cast<int32_t>(i);
    return &Zones[i];
}

void TvCalendarObject::AddDateLine(const char* Name, TDateTime Value, const TvTimeZone* Zone) {
    PVersitItem Item = nullptr;
    FormatVersitDateTime(1, TimeFormat, Zone, Value, Name, this, &Item);
    // A date has no zone: TZID goes on timed values only.
    if (Item && Zone && Value > 0) AddAttribute(*Item, "TZID", Zone->TZID);
}

void TvCalendarObject::GetItems() {
    Data.ObjectType = VersitCalendarTypeNames[Type_ <= vctFreeBusy ? Type_ : vctEvent];
    AddItem("GEO", Geo);
    AddVersitCategories(Categories, *this);
    AddItem("DESCRIPTION", Description);
    if (PVersitItem Item = AddItem("X-ALT-DESC", AltDesc)) AddAttribute(*Item, "FMTTYPE", "text/html");
    AddItem("LOCATION", Location);
    AddItem("SUMMARY", Summary);
    AddItem("UID", UID);
    for (const auto& U : URL) AddItem("URL", U);
    AddItem("CONTACT", Contact);
    if (!MeetingId.empty()) AddItem(kMeetingProperty, MeetingId);  // its long name costs an allocation
    if (!Organizer.empty()) {
        std::string Address, Name;
        GetFirstAddressAndName(Organizer, Address, Name, /*Unquote=*/true);
        if (PVersitItem Item = AddItem("ORGANIZER", "mailto:" + Address))
            if (!Name.empty()) AddAttribute(*Item, "CN", Name);
    }
    const TvTimeZone* Zone = nullptr;
    if (TimeFormat == tfTZ && ParentObject && TimeZoneIndex >= 0 &&
        static_cast<size_t>(TimeZoneIndex) < ParentObject->TimeZones.size()) {
        if (Data.Format == vf7bit)
            TimeFormat = tfUTC;
        else
            Zone = &ParentObject->TimeZones[TimeZoneIndex];
    }
    AddDateLine("DTSTART", DTStart, Zone);
    if (Type_ == vctToDo) {
        AddDateLine("DUE", Due, Zone);
        AddDateLine("COMPLETED", Completed, Zone);
        AddItem("PERCENT-COMPLETE", std::to_string(PercentComplete));
    } else {
        AddDateLine("DTEND", DTEnd, Zone);
    }
    FormatVersitDateTime(1, tfUTC, nullptr, Created, "CREATED", this);
    FormatVersitDateTime(1, tfUTC, nullptr, Modified, "LAST-MODIFIED", this);
    if (DTStamp == 0) DTStamp = Created;
    FormatVersitDateTime(1, tfUTC, nullptr, DTStamp, "DTSTAMP", this);
    if (Type_ != vctFreeBusy) {
        AddItem("PRIORITY", std::to_string(Priority));
        AddItem("SEQUENCE", std::to_string(Sequence));
        AddItem("CLASS", VersitClassNames[Class_ <= vcConfidential ? Class_ : vcPublic]);
    }
    if (Status != vsNone && Status <= vsDELEGATED) AddItem("STATUS", VersitStatusNames[Status]);
    AddItem("TRANSP", VersitTranspNames[Transp <= vtTransparent ? Transp : vtOpaque]);
    AddItem("RRULE", FormatRecurrenceRule(Recurrence, Data.Format, /*AllDay=*/DTStart < 0), vePlain);
    AddDateLine("RECURRENCE-ID", RecurrenceID, Zone);
    if (Recurrence.Type_ != rtNone)
        for (const auto& E : Exceptions) AddDateLine("EXDATE", E.Date, Zone);
    for (const auto& A : Attachments) AddVersitAttachment(*this, A);
    for (const auto& A : Attendees) AddVersitAttendee(*this, A);
    const bool ToDo = Type_ == vctToDo;
    const TDateTime Reference = ToDo ? Due : DTStart;
    for (const auto& A : Alarms) {
        if (Data.Format == vf8bit)
            AddItem("BEGIN", FormatVersitAlarm(A, vf8bit, "VALARM", ToDo, Reference), vePlain);
        else if (A.Action == aaAudio)
            AddItem("AALARM", FormatVersitAlarm(A, vf7bit, "AALARM", ToDo, Reference), vePlain);
        else if (A.Action == aaDisplay)
            AddItem("DALARM", FormatVersitAlarm(A, vf7bit, "DALARM", ToDo, Reference), vePlain);
    }
    for (const auto& P : FreeBusy) {
        PVersitItem Item = AddItem("FREEBUSY", FormatFreeBusyPeriod(P));
        if (!Item) continue;
        AddAttribute(*Item, "FBTYPE", VersitFBTypeNames[P.Type_ <= vfbBUSYTENTATIVE ? P.Type_ : vfbBUSY]);
        if (!P.SLabel.empty()) AddAttribute(*Item, "X-SUMMARY", P.SLabel);
        if (!P.UID.empty()) AddAttribute(*Item, "X-SERVER-UID", P.UID);
    }
}

std::string TvCalendarObject::GetVersit(bool Recreate) { return GetVersitOfFields(Recreate); }

bool TvCalendarObject::SetVersit(const std::string& Obj, bool /*Embedded*/, bool SetPlain) {
    const bool Result = TXVersitParser::SetVersit(Obj, /*Embedded=*/true, SetPlain);
    bool Found = false;
    Type_ = static_cast<TVersitCalendarType>(
        LookupVersitName(VersitCalendarTypeNames, vctFreeBusy, Data.ObjectType, Found));
    Geo = GetItemValue("GEO");
    Categories = GetItemValue("CATEGORIES");
    Description = GetItemValue("DESCRIPTION");
    PVersitItem Alt = nullptr;
    AltDesc = GetItemValue("X-ALT-DESC", false, &Alt);
    if (Alt && LowerCase(GetAttributeValue(*Alt, "FMTTYPE")) != "text/html") AltDesc.clear();
    Location = GetItemValue("LOCATION");
    Summary = GetItemValue("SUMMARY");
    UID = GetItemValue("UID");
    auto All = [this](const char* Name) {
        std::vector<PVersitItem> Items;
        int32_t From = 0;
        while (PVersitItem Item = FindItem(Name, &From)) Items.push_back(Item);
        return Items;
    };
    URL.clear();
    for (PVersitItem Item : All("URL")) URL.push_back(Item->Value);
    Contact = GetItemValue("CONTACT");
    PVersitItem OrganizerItem = nullptr;
    const std::string Address = StripMailto(GetItemValue("ORGANIZER", false, &OrganizerItem));
    std::string CN = OrganizerItem ? GetAttributeValue(*OrganizerItem, "CN") : std::string();
    std::erase(CN, '"');
    Organizer = CN.empty() || Address.empty() ? Address : "\"" + CN + "\" <" + Address + ">";
    // Made once: a name this long would take an allocation at every read.
    // Never destroyed: a host's threads may still read while the process exits.
    static const std::string* const MeetingProperty = new std::string(kMeetingProperty);
    MeetingId = GetItemValue(*MeetingProperty);

    PVersitItem StartItem = nullptr;
    const std::string StartText = GetItemValue("DTSTART", false, &StartItem);
    int32_t ZoneIndex = -1;
    const TvTimeZone* Zone = ZoneOfLine(StartItem, &ZoneIndex);
    // A line with a TZID of its own is read in that zone; the others in the
    // start's.
    bool FormRead = false;
    auto ReadDate = [&](const char* Name, TDateTime& Value) {
        PVersitItem Item = nullptr;
        const std::string Text = GetItemValue(Name, false, &Item);
        if (!Item) return;
        const TvTimeZone* Own = ZoneOfLine(Item);
        TvTimeFormat Form = TimeFormat;
        Value = ParseVersitDateTime(Text, 1, &Form, Own ? Own : Zone);
        // Only a line that gives a date decides the form: a line that gives
        // none is not written, and its form would not come back.
        if (Value != 0) {
            TimeFormat = Form;
            FormRead = true;
        }
    };
    DTStart = 0;
    if (StartItem) {
        TvTimeFormat Form = TimeFormat;
        DTStart = ParseVersitDateTime(StartText, 1, &Form, Zone);
        if (DTStart != 0) {
            TimeFormat = Form;
            FormRead = true;
        }
    }
    // The zone the start was read in is the one it is written in again; a
    // start that gives no date is not written, so its zone would not come
    // back and is not taken.
    if (Zone && DTStart != 0) TimeZoneIndex = ZoneIndex;
    DTEnd = Due = Completed = 0;
    if (Type_ == vctToDo) {
        ReadDate("DUE", Due);
        ReadDate("COMPLETED", Completed);
        PercentComplete = StrToNum(GetItemValue("PERCENT-COMPLETE"));
    } else {
        ReadDate("DTEND", DTEnd);
    }
    if (DTEnd == 0 && Due == 0 && DTStart != 0) {
        const TDateTime Duration = ParseVersitDateTime(GetItemValue("DURATION"), 2);
        TDateTime End;
        if (DTStart > 0) {
            End = DTStart + Duration;
        } else {
            const double Days = std::trunc(Duration);
            End = DTStart - (Days < 1 ? 1 : Days);
        }
        (Type_ == vctToDo ? Due : DTEnd) = End;
    }
    if (Type_ != vctToDo && DTStart == 0) DTStart = DTEnd;
    if (Type_ == vctToDo && Due == 0) Due = DTStart;
    DTStamp = ParseVersitDateTime(GetItemValue("DTSTAMP"), 1);
    Created = ParseVersitDateTime(GetItemValue("CREATED"), 1);
    Modified = ParseVersitDateTime(GetItemValue("LAST-MODIFIED"), 1);
    Priority = StrToNum(GetItemValue("PRIORITY"));
    Sequence = StrToNum(GetItemValue("SEQUENCE"));
    Status = static_cast<TVersitStatus>(LookupVersitName(VersitStatusNames, vsDELEGATED, GetItemValue("STATUS"), Found));
    Transp = static_cast<TVersitTransp>(LookupVersitName(VersitTranspNames, vtTransparent, GetItemValue("TRANSP"), Found));
    Class_ = static_cast<TVersitClass>(LookupVersitName(VersitClassNames, vcConfidential, GetItemValue("CLASS"), Found));
    ParseRecurrenceRule(GetItemValue("RRULE"), Data.Format, Recurrence);
    // Dates and rules that the recurrence fields have no place for.
    for (const char* Name : {"RDATE", "EXRULE"})
        if (!All(Name).empty()) Recurrence.Unkept += (Recurrence.Unkept.empty() ? "" : "; ") + std::string(Name);
    // By its own TZID, as the writer gives it one: read floating, an
    // override would move off its occurrence with each write.
    PVersitItem RecurrenceItem = nullptr;
    const std::string RecurrenceText = GetItemValue("RECURRENCE-ID", false, &RecurrenceItem);
    TvTimeFormat RecurrenceForm = TimeFormat;
    RecurrenceID = ParseVersitDateTime(RecurrenceText, 1, &RecurrenceForm, ZoneOfLine(RecurrenceItem));
    // An override without dates of its own is written in its own form.
    if (!FormRead && RecurrenceID != 0) TimeFormat = RecurrenceForm;
    if (Recurrence.Type_ != rtNone) {
        Exceptions.clear();
        for (PVersitItem Item : All("EXDATE")) {
            const TvTimeZone* Own = ZoneOfLine(Item);
            // Every date of the line is an exception; vCalendar 1.0 lists
            // them with ";", iCalendar with ",", and no date holds either.
            for (std::string_view Dates : SplitVersitValue(Item->Value, ','))
                for (std::string_view Date : SplitVersitValue(Dates, ';')) {
                    const std::string D = Trim(Date);
                    if (D.empty()) continue;
                    Exceptions.push_back({ParseVersitDateTime(D, 1, nullptr, Own ? Own : Zone)});
                }
        }
    }
    Attendees.clear();
    for (PVersitItem Item : All("ATTENDEE")) {
        Attendees.emplace_back();
        ParseVersitAttendee(*Item, Attendees.back());
    }
    FreeBusy.clear();
    for (PVersitItem Item : All("FREEBUSY")) {
        const auto Type = static_cast<TVersitFBType>(
            LookupVersitName(VersitFBTypeNames, vfbBUSYTENTATIVE, GetAttributeValue(*Item, "FBTYPE"), Found));
        const std::string Label = GetAttributeValue(*Item, "X-SUMMARY");
        // Every period of the line.
        for (std::string_view Period : SplitVersitValue(Item->Value, ',')) {
            if (Trim(Period).empty()) continue;
            TvFreeBusy P;
            ParseFreeBusyPeriod(Period, P);
            P.Type_ = Type;
            P.SLabel = Label;
            FreeBusy.push_back(std::move(P));
        }
    }
    ReadAttachments(Attachments);
    Alarms.clear();
    const bool ToDo = Type_ == vctToDo;
    const TDateTime Reference = ToDo ? Due : DTStart;
    const TDateTime Other = ToDo ? DTStart : DTEnd;
    if (Data.Format == vf8bit) {
        for (PVersitItem Item : All("VALARM")) {
            Alarms.emplace_back();
            ParseVersitAlarm(Item->Value, vf8bit, "VALARM", Alarms.back(), ToDo, Other, Reference);
        }
    } else {
        for (const char* Name : {"AALARM", "DALARM"})
            for (PVersitItem Item : All(Name)) {
                Alarms.emplace_back();
                ParseVersitAlarm(Item->Value, vf7bit, Name, Alarms.back(), ToDo, Other, Reference);
            }
    }
    return Result;
}

// ---- TvCalendar ----

namespace {

// An item the reader made of a nested component: its value starts with
// the BEGIN line that names it.
bool IsComponentItem(const TVersitItem& Item) {
    const std::string_view V = Item.Value;
    const std::string_view First = V.substr(0, V.find_first_of("\r\n"));
    const size_t Colon = First.find(':');
    return Colon != std::string_view::npos && SameText(Trim(First.substr(0, Colon)), "BEGIN") &&
           First.substr(Colon + 1) == Item.Name;
}

// The lines and text a component was read from or written as; its header
// (type, version) and fields stay.
void DropLines(TvCalendarObject& Object) {
    Object.Data.Items.clear();
    std::string().swap(Object.Data.Content);
    Object.InvalidatePropertyHash();
}

}  // namespace

TvCalendar::TvCalendar() {
    Data.DefaultFormatVersion = "2.0";
    TvCalendar::ClearVersit(false);
}

TvCalendar::~TvCalendar() { ClearObjects(); }

void TvCalendar::ClearObjects() { Objects.clear(); }

void TvCalendar::ClearVersit(bool DataOnly) {
    TXVersitParser::ClearVersit(DataOnly);
    if (DataOnly) return;
    ClearObjects();
    TimeZones.clear();
}

bool TvCalendar::SetVersit(const std::string& Obj, bool /*Embedded*/, bool SetPlain) {
    const bool Result = TXVersitParser::SetVersit(Obj, /*Embedded=*/true, SetPlain);
    if (Data.Format == vf8bit)
        for (const auto& Item : Data.Items)
            if (Item.Name == "VTIMEZONE") {
                TimeZones.emplace_back();
                VersitToTimeZone(Item.Value, TimeZones.back(), Data.Format);
            }
    ClearObjects();
    std::unordered_map<std::string, int32_t> ZoneIndex;
    for (size_t i = 0; i < TimeZones.size(); ++i) ZoneIndex.try_emplace(TimeZones[i].TZID, static_cast<int32_t>(i));
    FZoneIndex = &ZoneIndex;
    // Gone with the map, also when a component's read throws.
    struct TResetIndex {
        const std::unordered_map<std::string, int32_t>*& Index;
        ~TResetIndex() { Index = nullptr; }
    } Reset{FZoneIndex};
    bool Found = false;
    for (auto& Item : Data.Items) {
        // Only a nested component can be one: a property whose value is the
        // text of a component is not.
        if (!IsComponentItem(Item)) continue;
        auto Object = std::make_unique<TvCalendarObject>(this);
        // The items go once all are read: the text is handed over, not
        // copied, and read where it lies.
        Object->Data.Content = std::move(Item.Value);
        std::string().swap(Item.Value);
        Object->SetVersit(Object->Data.Content, true, false);
        Object->Data.Version.clear();
        Object->Data.ProdID.clear();
        LookupVersitName(VersitCalendarTypeNames, vctFreeBusy, Object->Data.ObjectType, Found);
        if (!Found) continue;
        // A component held by a calendar keeps its fields, not the lines and
        // text they were read from: those would double what a calendar of
        // many components holds, and its writer makes its lines afresh.
        DropLines(*Object);
        Objects.push_back(std::move(Object));
    }
    Data.Items.clear();
    InvalidatePropertyHash();
    return Result;
}

void TvCalendar::GetItems() {
    BeginItems("VCALENDAR", "2.0", "1.0");
    if (Data.Format == vf8bit)
        for (const auto& Zone : TimeZones) Data.Other += TimeZoneToVersit(Zone, Data.Format);
}

std::string TvCalendar::GetVersit(bool Recreate) {
    // The text last read sizes the one written: a round trip writes about
    // as much, and a growing text of many megabytes would be moved and
    // fresh pages touched at each doubling.
    const size_t Read = Data.Content.size();
    if (Recreate) ClearVersit(true);
    GetItems();
    Data.Other.reserve(Data.Other.size() + Read + Read / 8);
    for (auto& Object : Objects) {
        Object->Data.Format = Data.Format;
        Data.Other += Object->GetVersit(Recreate);
        // Made afresh by each such write, so not kept (as after the read).
        if (Recreate) DropLines(*Object);
    }
    return TXVersitParser::GetVersit(Recreate);
}

}  // namespace corvane
