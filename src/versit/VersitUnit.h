#pragma once
// The typed versit objects' common layer and the note. TXVersitParser keeps
// what a typed class does not model: when text is read it collects every
// extension property (a name starting with "X-", or one of X_Related) into
// X with its parameters, and the X- parameters of other lines (with the
// line they came from) into X_Attributes, and puts them back when the
// object is written, so they survive a read and a write. TvNote is a vNote (1.1, or 1.0 in the 7-bit
// format) held as fields.
//
// Names a descendant models itself are not collected (they would come out
// twice), and each read replaces the kept lists of the one before.
//
// Ownership and threads as for TVersitParser: an object owns its items and
// lists and belongs to one thread at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "versit/VersitTypes.h"
#include "versit/VersitValues.h"

namespace corvane {

class TXVersitParser : public TVersitParser {
public:
    TXVersitParser();

    // Also empties X and X_Attributes unless DataOnly; X_Related stays.
    void ClearVersit(bool DataOnly) override;
    // The engine's reader, then the extensions of the text read replace the
    // kept ones.
    bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
    // Adds the kept extension lines, puts each kept parameter back on the
    // line of that name whose value is unchanged, then writes.
    std::string GetVersit(bool Recreate = true) override;
    // Index of the first kept property named exactly Name; -1 when none.
    int32_t FindX(const std::string& Name) const;
    // Removes the first kept property named exactly Name; false when none.
    bool DeleteX(const std::string& Name);
    // The writer of a descendant's fields into items; nothing here.
    virtual void GetItems();

    // Kept extension properties (name, decoded value, encoding).
    TVersitAttributeList X;
    // Other names kept as extensions; a view of a list that lives as long
    // as the process, since every card would copy the same list.
    std::span<const std::string> X_Related;
    // Kept X- parameters of the other lines, with the line's name and the
    // MD5 of its value.
    TVersitAttributeList X_Attributes;

protected:
    // A property the descendant reads into a field and writes back itself.
    virtual bool IsModelledName(const std::string& Name) const;
    // Keeps Item as an extension line with its own parameters.
    void KeepLine(const TVersitItem& Item);
    // The GetVersit of a descendant that models fields: with Recreate the
    // items go first (the fields stay), then GetItems writes the fields.
    std::string GetVersitOfFields(bool Recreate);
    // What every field writer sets first: ObjectType, the version (Version8
    // or Version7 by the format when none is set), the 8-bit format for a
    // version from DefaultFormatVersion on, and ProdID.
    void BeginItems(const char* ObjectType, const char* Version8, const char* Version7);
    // Attachments replaced by those of the ATTACH items, in order.
    void ReadAttachments(TvAttachments& Attachments);

private:
    // The parameters of each entry of X, in step with it: a line's
    // parameters go back to that line, even when others have its value.
    std::vector<TVersitAttributeList> FXParams;
};

// A parameter name that is written back as the same name: letters, digits
// and "-".
bool IsWritableParamName(std::string_view Name);

class TvNote : public TXVersitParser {
public:
    TvNote();

    void ClearVersit(bool DataOnly) override;
    bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
    // With Recreate the items go first (the fields stay).
    std::string GetVersit(bool Recreate = true) override;
    // The writer of the fields into items.
    void GetItems() override;

    std::string UID;
    TVersitClass Class_ = vcPublic;
    std::string Categories;  // comma list
    std::string Summary;
    std::string Description;
    std::string AltDesc;  // HTML form of the description
    std::string Body;
    std::string URL;   // not part of the text
    std::string Temp;  // scratch for callers
    TDateTime Created = 0;
    TDateTime Modified = 0;
    TDateTime DTStamp = 0;
    TvAttachments Attachments;

protected:
    bool IsModelledName(const std::string& Name) const override;
};

class TvCalendar;

// One exception date of a recurring component (EXDATE).
struct TvException {
    TDateTime Date = 0;
};
using TvExceptions = std::vector<TvException>;

// One VEVENT, VTODO, VJOURNAL or VFREEBUSY of a calendar held as fields.
// Its dates refer to the zones of ParentObject, which it does not own.
class TvCalendarObject : public TXVersitParser {
public:
    // Takes Parent's format; Parent may be null for a free-standing one.
    explicit TvCalendarObject(TvCalendar* Parent);

    void ClearVersit(bool DataOnly) override;
    // Nested components (VALARM) arrive as items holding their text.
    bool SetVersit(const std::string& Obj, bool Embedded = true, bool SetPlain = false) override;
    // With Recreate the items go first (the fields stay).
    std::string GetVersit(bool Recreate = true) override;
    void GetItems() override;

    TvCalendar* ParentObject = nullptr;
    TVersitCalendarType Type_ = vctEvent;
    std::string UID;
    int32_t Sequence = 0;
    TVersitClass Class_ = vcPublic;
    bool Undisclosed = false;  // for callers; not part of the text
    // How DTSTART, DTEND, DUE, COMPLETED, RECURRENCE-ID and EXDATE are
    // written; tfTZ uses the parent's zone at TimeZoneIndex.
    TvTimeFormat TimeFormat = tfUTC;
    int32_t TimeZoneIndex = 0;
    std::string Geo;
    std::string Categories;  // comma list
    std::string Description;
    std::string AltDesc;  // HTML description (X-ALT-DESC)
    std::string Location;
    std::string Summary;
    std::vector<std::string> URL;
    std::string Organizer;  // the name in double quotes, a blank, <address>; or the address alone
    std::string Contact;
    TDateTime DTStart = 0, DTEnd = 0, Completed = 0, Due = 0, Created = 0, Modified = 0, DTStamp = 0;
    int32_t Priority = 0;
    int32_t PercentComplete = 0;
    TVersitStatus Status = vsNone;
    TVersitTransp Transp = vtOpaque;
    TDateTime RecurrenceID = 0;
    TvRecurrence Recurrence;
    TvExceptions Exceptions;
    TvAttachments Attachments;
    TvAttendees Attendees;
    TvAlarms Alarms;
    TvFreeBusyList FreeBusy;
    std::string MeetingId;  // X-CORVANE-MEETING

protected:
    bool IsModelledName(const std::string& Name) const override;

private:
    // The zone a date line is read in: the parent's zone its TZID names
    // (the parent's last one when none does), or none.
    const TvTimeZone* ZoneOfLine(const TVersitItem* Item, int32_t* Index = nullptr) const;
    // A date line with the zone in force; TZID added when a zone was used.
    void AddDateLine(const char* Name, TDateTime Value, const TvTimeZone* Zone);
};

// A VCALENDAR: header, zones and components. iCalendar 2.0 in the 8-bit
// format, vCalendar 1.0 in the 7-bit one (a VERSION below 2.0 read selects
// it). Owns its components.
class TvCalendar : public TXVersitParser {
public:
    TvCalendar();
    ~TvCalendar() override;

    void ClearObjects();
    // Also the components and zones unless DataOnly.
    void ClearVersit(bool DataOnly) override;
    // Components of other types and calendar-level properties other than
    // the header and extensions are dropped; zones read are appended. The
    // components keep their fields, not the lines (Data) they were read
    // from.
    bool SetVersit(const std::string& Obj, bool Embedded = true, bool SetPlain = false) override;
    // Without Recreate the texts are added to what the last write left;
    // with it the components' lines are not kept once written.
    std::string GetVersit(bool Recreate = true) override;
    void GetItems() override;

    std::vector<std::unique_ptr<TvCalendarObject>> Objects;
    TvTimeZones TimeZones;

private:
    friend class TvCalendarObject;
    // While the components are read: the first zone of each TZID, so a
    // calendar of many zones and components is read in linear time.
    const std::unordered_map<std::string, int32_t>* FZoneIndex = nullptr;
};

}  // namespace corvane
