#include "mail/ResourceBooking.h"

#include <atomic>
#include <cmath>
#include <memory>

#include "accounts/AccountRecord.h"
#include "accounts/GroupMembership.h"
#include "groupware/GWHelperFolders.h"
#include "lib/AnsiStrings.h"
#include "lib/ApiResultTable.h"
#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "lib/XMLUnit.h"
#include "mail/SMTPConnection.h"
#include "platform/Collation.h"
#include "platform/SysUtils.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "versit/VersitTypes.h"
#include "versit/VersitUnit.h"
#include "versit/VersitValues.h"

namespace corvane {

namespace {

constexpr int32_t MaxInvitationBytes = 65536;
std::atomic<uint32_t> BookingCallTimeOut{60000};

// One groupware call. Reply is empty on any failure; the result tells
// whether the service answered at all.
bool BookingCall(std::string& Reply, std::string_view Function, std::string_view Handle,
                 std::string_view P1 = {}, std::string_view P2 = {}, std::string_view P3 = {}) {
    if (CallGroupwareService(Reply, Function, Handle, P1, P2, P3, {}, BookingCallTimeOut.load())) return true;
    Reply.clear();
    return false;
}

// The organizer may book: listed in the resource's organizers file or among
// its managers.
bool OrganizerAllowed(const TUserSetting& Resource, std::string_view Organizer) {
    const std::string address = AnsiLowerCase(ExtractEmailAddress(Organizer));
    // An empty search would be a listing, which always answers yes; a
    // search with "*" or "?" is a mask and one in brackets a group, so
    // "mailto:*" would pass for anyone listed.
    if (address.empty() || address.find_first_of("*?[]") != std::string::npos) return false;
    if (!Resource.ResourceOrganizersFile.View().empty()) {
        std::string file;
        ExpandConfigPath(Resource.ResourceOrganizersFile.View(), {}, /*Flag=*/false, /*KeepEmpty=*/false, file);
        if (ExpandGroupMembers(file, nullptr, address, /*IsFile=*/true, /*UseVisited=*/true, nullptr, gmGroupAccount,
                               {}, /*UsersOnly=*/false, nullptr, /*AttachPath=*/false, {}, 0,
                               /*IgnoreExclude=*/true))
            return true;
    }
    // The managers are compared without regard to case, as the file's
    // members are.
    return IsAddressInMemberList(address, Resource.ResourceManagers.View());
}

// Whether Conn's message comes from Organizer: an authenticated local user
// of that address, or an envelope sender and a From header that both are
// it.
bool SentByOrganizer(const TSMTPConnection& Conn, std::string_view Organizer) {
    const std::string organizer = ExtractEmailAddress(Organizer);
    if (organizer.empty()) return false;
    if (Conn.Public.IsLocalUser) {
        const std::string user = ExtractEmailAddress(!Conn.Public.LocalUserEmail.Empty()
                                                         ? Conn.Public.LocalUserEmail.View()
                                                         : Conn.Public.From.View());
        return SameText(user, organizer);
    }
    const std::string from = ExtractEmailAddress(DecodeHeaderText(GetFileHeaderValue(Conn.FileName.View(), "From: ")));
    return SameText(ExtractEmailAddress(Conn.Public.From.View()), organizer) && SameText(from, organizer);
}

// The calendar with its component Index alone, as text.
std::string CalendarOfOne(TvCalendar& Calendar, size_t Index) {
    std::vector<std::unique_ptr<TvCalendarObject>> all = std::move(Calendar.Objects);
    Calendar.Objects.clear();
    Calendar.Objects.push_back(std::move(all[Index]));
    const std::string text = Calendar.GetVersit();
    all[Index] = std::move(Calendar.Objects.front());
    Calendar.Objects = std::move(all);
    return text;
}

bool PeriodsOverlap(const TvFreeBusy& I, const TvFreeBusy& J) {
    return (J.Start_ >= I.Start_ && J.Start_ < I.End_) || (J.Start_ <= I.Start_ && J.End_ > I.Start_);
}

} // namespace

void SetResourceBookingTimeOutForTesting(uint32_t Milliseconds) { BookingCallTimeOut = Milliseconds; }

bool ParseFreeBusyXML(std::string_view XML, TFreeBusyList& List) {
    auto doc = std::make_unique<TXMLObject>();
    doc->ParseXML(XML);
    TXMLObject* node = nullptr;
    doc->XPath("/VCALENDAR/VFREEBUSY", xetXML, &node);
    if (!node) return false;
    for (const auto& child : node->Children) {
        if (child->XMLTagName != "FREEBUSY") continue;
        const std::string value = child->Value();
        const std::string uid = child->Attribute("X-SERVER-UID");
        // A value may hold several periods, and a period may end in a
        // duration, as in the calendar text: read as one date-time pair
        // such periods would drop out of the collision test.
        for (const std::string_view period : SplitVersitValue(value, ',')) {
            TvFreeBusy entry;
            ParseFreeBusyPeriod(period, entry);
            entry.UID = uid;
            List.push_back(std::move(entry));
        }
    }
    return true;
}

bool FindBookingCollision(std::string& Period, const TBookingRequest& Request) {
    Period.clear();
    const TDateTime start = std::fabs(Request.Start);
    const std::string range =
        std::to_string(DateToJulianDay(start)) + "-" + std::to_string(DateToJulianDay(start + 365));
    std::string uid, xml;
    BookingCall(uid, "ProcessvCalendar", Request.Folder, {}, Request.Calendar, "REPLY=ACCEPTED&ReturnUID=1");
    BookingCall(xml, "GetGroupVFreeBusy", Request.Folder, range, {}, "XML;FBUID");
    if (xml.empty()) return false;
    TFreeBusyList list;
    ParseFreeBusyXML(xml, list);
    const TvFreeBusy* other = FindOverlappingBooking(list, uid);
    if (!other) return false;
    Period = FormatVersitDateTime(1, tfUTC, nullptr, other->Start_) + "/" +
             FormatVersitDateTime(1, tfUTC, nullptr, other->End_);
    return true;
}

const TvFreeBusy* FindOverlappingBooking(const TFreeBusyList& List, std::string_view NewUID) {
    // Without the new event's id no entry can be told to be it; entries
    // without an id would all pass for it.
    if (NewUID.empty()) return nullptr;
    // A period whose dates could not be read occupies no time: a start of
    // 0 would otherwise reach over every booking before its end.
    auto readable = [](const TvFreeBusy& E) { return E.Start_ != 0 && E.End_ != 0; };
    std::vector<size_t> fresh, others;
    for (size_t k = 0; k < List.size(); ++k)
        if (readable(List[k])) (List[k].UID == NewUID ? fresh : others).push_back(k);
    // The first pair in the order of a walk over every i, then every j,
    // that joins the new event and another booking (two periods of the new
    // event itself are no collision): the inner walk of a period of the new
    // event is over the others alone, and that of another over the new
    // event's periods alone.
    for (size_t i = 0; i < List.size(); ++i) {
        if (!readable(List[i])) continue;
        const bool isNew = List[i].UID == NewUID;
        for (const size_t j : isNew ? others : fresh)
            if (PeriodsOverlap(List[i], List[j])) return isNew ? &List[j] : &List[i];
    }
    return nullptr;
}

bool HandleResourceMail(TSMTPConnection& Conn, const TUserSetting& Resource, std::string_view Address) {
    const uint8_t mode = SharedSettings().ResourceBookingMode;
    if (mode == 1) return false;
    bool checkRules = mode == 0;

    std::string text;
    int32_t cursor = 0;
    bool truncated = false;
    GetMessageBodyText(Conn.FileName.Str(), text, MaxInvitationBytes, cursor, "text/calendar", nullptr,
                       /*MaxLines=*/0, /*SkipNamedParts=*/false, /*Invert=*/false, nullptr, /*MultiPattern=*/false,
                       /*ConvertWithoutCharset=*/false, nullptr, &truncated);
    // A calendar cut at the limit would be filed and answered in part: its
    // tail (organizer, attendees, the end of the event) lost.
    if (text.empty() || truncated) return false;
    TvCalendar calendar;
    calendar.SetVersit(text);
    if (calendar.Data.Method.empty() || calendar.Objects.empty()) return false;
    TvCalendarObject& invitation = *calendar.Objects.front();

    // Departure: the organizer a calendar names was its only right, and the
    // sender writes it: a stranger's REQUEST naming the manager was
    // accepted, and his CANCEL (or any other method) went to the groupware
    // in the resource's name. Every component must name the organizer that
    // sent the message (authenticated, or envelope sender and From alike);
    // another message is taken without a call and without an answer to
    // anyone, as an answer would go to a third party.
    for (const auto& object : calendar.Objects)
        if (!SentByOrganizer(Conn, object->Organizer)) {
            LogLine(ltSMTP, Conn.RemoteAddress.View(),
                    "Resource " + ExtractEmailAddress(Address) + ": calendar of " +
                        ExtractEmailAddress(Conn.Public.From.View()) + " names another organizer, not booked");
            return true;
        }
    // Every component is checked, not the first alone: a second event
    // would otherwise be booked with it unchecked.
    for (const auto& object : calendar.Objects)
        if (checkRules && !OrganizerAllowed(Resource, object->Organizer)) checkRules = false;

    const TmailStructure& settings = MailSettings();
    std::string session;
    BookingCall(session, "LoginUser", settings.GroupwareSuperUser.View(), settings.GroupwareSuperUserPassword.View());
    if (session.empty()) return false;

    bool result = false;
    std::string reply;
    const std::string resourceAddress =
        GetPrimaryAlias(Resource.Alias.View()) + "@" + GetAddressDomain(ExtractEmailAddress(Address));
    // Without the substitution the session is still the super user's: the
    // booking would land in its calendar and reply in its name.
    if (BookingCall(reply, "SubstituteUser", session, resourceAddress) && !reply.empty() && reply != "0") {
        std::string group, folders;
        BookingCall(group, "OpenGroup", session, "*");
        BookingCall(folders, "GetFolderList", group);
        THeaderIndexList header;
        BuildHeaderIndexList(folders, header);
        TAnsiStringList rows;
        rows.SetTextStr(folders);
        const std::string folderID = GetDefaultFolderID(rows, header, "E");
        TBookingRequest request;
        if (!folderID.empty()) BookingCall(request.Folder, "OpenFolder", group, folderID);
        // Without a folder handle the invitation would be filed nowhere
        // and still count as taken.
        if (!request.Folder.empty()) {
            request.Start = invitation.DTStart;
            // The tentative copy of the collision test is the one filed
            // later: without the organizer's alarms, which the resource
            // has no use for.
            for (const auto& object : calendar.Objects) object->Alarms.clear();
            request.Calendar = calendar.GetVersit();

            std::string params;
            // Method names are not case-sensitive in iCalendar.
            if (SameText(calendar.Data.Method, "REQUEST") || SameText(calendar.Data.Method, "PUBLISH")) {
                std::string reason;
                if (checkRules && Resource.ResourceUnavailable) {
                    reason = "&DeclineReason=resource-unavailable";
                    checkRules = false;
                }
                for (const auto& object : calendar.Objects)
                    if (checkRules && object->Transp == vtTransparent) {
                        reason = "&DeclineReason=resource-transparent";
                        checkRules = false;
                    }
                // With conflicts allowed the answer is yes whatever the
                // test finds, so it is not made. Each event is tested on
                // its own: the test tells the new event by its one id.
                std::string period;
                for (size_t k = 0; k < calendar.Objects.size() && checkRules && !Resource.ResourceAllowConflicts;
                     ++k) {
                    TBookingRequest one = request;
                    if (calendar.Objects.size() > 1) {
                        one.Start = calendar.Objects[k]->DTStart;
                        one.Calendar = CalendarOfOne(calendar, k);
                    }
                    if (FindBookingCollision(period, one)) {
                        reason = "&DeclineReason=resource-collision" + URLEncode(";" + period);
                        checkRules = false;
                    }
                }
                params = checkRules ? "REPLY=ACCEPTED" : "REPLY=DECLINED" + reason + "&FullDecline=1";
            }

            std::string processed;
            // A service that gave no answer did not take the invitation:
            // the message stays with the caller.
            if (BookingCall(processed, "ProcessvCalendar", request.Folder, {}, request.Calendar, params)) {
                if (processed.size() > 4) {
                    std::string send = "SEND_ITIP";
                    if (Resource.ResourceNotificationToManager)
                        send += "=" + Resource.ResourceManagers.Str();
                    BookingCall(reply, "ProcessvCalendar", request.Folder, {}, processed, send);
                }
                result = true;
            }
        }
    }
    BookingCall(reply, "LogoutUser", session);
    return result;
}

} // namespace corvane
