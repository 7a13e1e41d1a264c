#pragma once
// Resource accounts: a room, a car or some equipment books itself
// when a meeting invitation reaches it. The decision (by the booking mode,
// the organizer, the resource's flags and its other bookings) goes with the
// invitation to the groupware service, which files the event in the
// resource's calendar and sends the reply; the calls act as the resource
// through the groupware super user. Any thread may call; each groupware call
// waits at most the call time-out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;
struct TvFreeBusy;
using TFreeBusyList = std::vector<TvFreeBusy>;

// True when the invitation was passed to the groupware service, and for a
// calendar that was not sent by the organizer every component names (an
// authenticated local user of that address, or envelope sender and From
// header alike): it is logged and taken without any call. Organizer rights,
// transparency and other bookings are checked for every component.
bool HandleResourceMail(TSMTPConnection& Conn, const TUserSetting& Resource, std::string_view Address);

// A booking being decided: the handle of the resource's events folder, the
// invitation's calendar text and its DTSTART.
struct TBookingRequest {
    std::string Folder;
    std::string Calendar;
    TDateTime Start = 0;
};

// Stores the invitation tentatively, asks for the resource's free/busy
// periods of the year from its start, and looks for a period overlapping
// the new event (one that only touches it does not). True on a collision;
// Period then holds the other booking's start and end as versit date-times
// joined by "/".
bool FindBookingCollision(std::string& Period, const TBookingRequest& Request);

// Appends one entry per period of each "FREEBUSY" child of
// /VCALENDAR/VFREEBUSY: its value "start/end" or "start/duration" (periods
// joined by ","; a date-time that cannot be read stays 0) and the child's
// "X-SERVER-UID". False when the XML has no such VFREEBUSY element.
bool ParseFreeBusyXML(std::string_view XML, TFreeBusyList& List);

// The booking the new event (the entries of NewUID) overlaps first, in the
// order of a walk over every entry i, then every entry j: i and j overlap
// when j starts at or after i's start and before its end, or at or before
// i's start and ends after it. Entries with a date 0 take no part; null when
// nothing overlaps or NewUID is empty.
const TvFreeBusy* FindOverlappingBooking(const TFreeBusyList& List, std::string_view NewUID);

// Limit in ms of each groupware call (default one minute).
void SetResourceBookingTimeOutForTesting(uint32_t Milliseconds);

} // namespace corvane
