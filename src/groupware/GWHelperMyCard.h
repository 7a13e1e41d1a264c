#pragma once
// A user's own card (the contact of the built-in folder "@@mycard@@", or a
// card made from the account when none is stored), the same for any account
// read as the groupware super user, an item's time-zone attributes, and the
// closing of a meeting recording through the groupware service's pipe.
//
// Nothing here raises: bad or unknown input gives an empty answer (or the
// default answer of CallFinishMeetingRecording). GetMyCard belongs to the
// thread serving the session it is given; the others may run on any thread,
// each working on a session of its own that it ends before it returns.
// Credentials are never written to a log.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;
class TvCard;

// Where an own card came from.
enum class TMyCardSource : uint8_t {
    None,     // nothing: bad arguments, or no card could be made
    Stored,   // the contact stored in the owner's "@@mycard@@" folder
    Account,  // made from the session's account record and address
};

// The own card of the owner of Session, read through GroupSessionID, which
// must be a group session of Session (another session's id gives None).
// The card stored in "@@mycard@@" of that group is exported as vCard text
// (the most recently modified one should there be several); the folder
// entry opened for it is closed again. Without a stored card one is made:
// FN the account's name up to its first ";", N the parts SplitFullName
// finds in that name (the primary alias as fallback), and one e-mail
// address, the session's Email. Text := the vCard text; with CardOut the
// card object is handed over too (nullptr for None).
TMyCardSource GetMyCard(TGWSessionObject& Session, std::string_view GroupSessionID, std::string& Text,
                        std::unique_ptr<TvCard>* CardOut = nullptr);

// The own card of the account or owner Address, read by a session of the
// configured groupware super user acting for Address with all its groups
// open (the primary group read by GetMyCard). With Strict only a stored card
// is given: a made one counts as none. The session is logged out before the
// answer in every case. True when Text holds a card; CardOut as for
// GetMyCard.
bool GetAccountMyCard(std::string_view Address, bool Strict, std::string& Text,
                      std::unique_ptr<TvCard>* CardOut = nullptr);

// The "tz" attributes of ItemID (ItemID is escaped by the read), with their
// values, as the result text of ReadItemAttributes: "ATR_ID&AtrType&
// AtrParam&DataValue&" and one line per attribute. Attributes of other
// types are never listed. Empty for an empty ItemID or a read that failed;
// the header line alone when the item has none.
std::string GetItemTimeZoneAttribute(std::string_view ItemID);

// The answer CallFinishMeetingRecording gives unless the service answers.
constexpr std::string_view FinishRecordingDefault = "result=0";
// How long each call over the groupware service's pipe may take.
constexpr uint32_t GroupwareServiceTimeOut = 60000;

// Finishes the recording of a meeting through the groupware service: Params
// holds "organizer=" and "evn_id=" pairs ("&"-separated, URL-encoded
// values). Over the pipe (each call as function name, session, then its
// parameters): LoginUser as the configured super user, SubstituteUser to
// the organizer, FinishMeetingRecording with the session, evn_id,
// RecordingData and AudioPath, and LogoutUser once a session was given.
// Result := the service's answer to FinishMeetingRecording, or
// FinishRecordingDefault when the call was not made or brought nothing back
// (no organizer or evn_id, no service, a refused log-in, a substitution
// answered "0" or not answered at all). True when Result is the service's
// answer.
bool CallFinishMeetingRecording(std::string_view RecordingData, std::string_view AudioPath, std::string_view Params,
                                std::string& Result);

} // namespace corvane
