/*
 * Produces a user's own card as vCard text and closes meeting recordings through the groupware
 * service. GetMyCard prefers the stored contact and falls back to a card built from the account.
 * GetAccountMyCard wraps it for an arbitrary address: it logs in as the super user, substitutes
 * the address, opens the groups and then reads the primary one. CallFinishMeetingRecording follows
 * the same log in, substitute, work, log out order, but through service calls instead of a local
 * session. In both, the substitution has to succeed before any work is done, since until then the
 * session acts as the super user.
 */
#include "groupware/GWHelperMyCard.h"

#include <exception>

#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GWHelperUnit.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"
#include "versit/VersitCard.h"

namespace corvane {

namespace {

// Ends what ID names (a folder entry, a session of this unit's own) when it
// goes out of scope.
class TEndOnExit {
public:
    // An empty ID makes the guard do nothing. Whatever End answers is ignored, as a destructor has
    // nobody to report to.
    TEndOnExit(std::string ID, bool (*End)(std::string_view)) : FID(std::move(ID)), FEnd(End) {}
    ~TEndOnExit() {
        if (!FID.empty()) FEnd(FID);
    }
    // A copy would end the same ID a second time when it went out of scope.
    TEndOnExit(const TEndOnExit&) = delete;
    TEndOnExit& operator=(const TEndOnExit&) = delete;

private:
    std::string FID;
    bool (*FEnd)(std::string_view);
};

// The stored card of the "@@mycard@@" folder of the group of GroupSessionID.
void ReadStoredMyCard(std::string_view GroupSessionID, std::string& Text, std::unique_ptr<TvCard>* CardOut) {
    std::string folder;
    // Leaving early keeps Text empty, which GetMyCard reads as "no stored card" and answers with
    // the account card.
    if (!OpenFolder(GroupSessionID, MyCardFolderName, /*OpenOwnerGroups=*/false, folder) || folder.empty()) return;
    TEndOnExit close(folder, CloseFolder);
    // The folder is the owner's and holds the own card only; it is read by
    // its id, as the folder tells no UID to match. Should a second card have
    // been stored, the newest one counts.
    const std::vector<TContactColumns> rows =
        ReadContactRows(GetContactList(folder, {}, {}, "order=Itm_Modified desc, ITM_ID desc;limit=1"));
    if (rows.empty()) return;
    const auto id = rows.front().find("itm_id");
    if (id == rows.front().end() || id->second.empty()) return;
    ContactToVCard(folder, id->second, {}, Text, CardOut);
}

// The card made from the session's account and address.
std::unique_ptr<TvCard> MakeAccountCard(const TGWSessionObject& Session) {
    auto card = std::make_unique<TvCard>();
    const std::string_view name = Session.User.Name.View();
    // Without a ";" find gives npos and the whole name is taken. "Ann Lee;Sales" gives FN "Ann
    // Lee", which SplitFullName turns into given name "Ann" and family name "Lee".
    card->FN = std::string(name.substr(0, name.find(';')));
    std::string first, title, middle, last;
    SplitFullName(card->FN, GetPrimaryAlias(Session.User.Alias.View()), first, title, middle, last);
    card->Name.GivenName = first;
    card->Name.PrefixName = title;
    card->Name.AddName = middle;
    card->Name.FamilyName = last;
    if (!Session.Email.empty()) card->Email.emplace_back().Email = Session.Email;
    return card;
}

// The URL-decoded value of the first "&"-separated pair named Name (ASCII
// case ignored); empty when there is none.
std::string ParamsValue(std::string_view Params, std::string_view Name) {
    size_t start = 0;
    while (start < Params.size()) {
        size_t amp = Params.find('&', start);
        if (amp == std::string_view::npos) amp = Params.size();
        const std::string_view pair = Params.substr(start, amp - start);
        const size_t eq = pair.find('=');
        // A piece without "=" is passed over, and only the first "=" splits, so "x=a=b" has the
        // value "a=b". The name is trimmed but not decoded. For "Evn_ID=42&evn_id=7" the search
        // for "evn_id" stops at 42.
        if (eq != std::string_view::npos && SameText(Trim(pair.substr(0, eq)), Name))
            return URLDecode(pair.substr(eq + 1));
        start = amp + 1;
    }
    return {};
}

bool CallService(std::string& Reply, std::string_view Function, std::string_view Session, std::string_view P1,
                 std::string_view P2 = {}, std::string_view P3 = {}) {
    return CallGroupwareService(Reply, Function, Session, P1, P2, P3, {}, GroupwareServiceTimeOut);
}

} // namespace

TMyCardSource GetMyCard(TGWSessionObject& Session, std::string_view GroupSessionID, std::string& Text,
                        std::unique_ptr<TvCard>* CardOut) {
    Text.clear();
    if (CardOut) CardOut->reset();
    int32_t index = -1;
    // An id of another session would read that session's owner's card.
    if (GroupSessionID.empty() || !Session.FindGroup(GroupSessionID, index)) return TMyCardSource::None;
    try {
        ReadStoredMyCard(GroupSessionID, Text, CardOut);
        if (!Text.empty()) return TMyCardSource::Stored;
        // The stored read may have set a card without giving text; clearing it keeps the card and
        // Text from disagreeing.
        if (CardOut) CardOut->reset();
        std::unique_ptr<TvCard> card = MakeAccountCard(Session);
        Text = card->GetVersit();
        if (Text.empty()) return TMyCardSource::None;
        // The card is handed over only once its text proved non-empty, so a result of None leaves
        // the caller's pointer null.
        if (CardOut) *CardOut = std::move(card);
        return TMyCardSource::Account;
    } catch (const std::exception& e) {
        LogException("GetMyCard", e);
        Text.clear();
        if (CardOut) CardOut->reset();
        return TMyCardSource::None;
    }
}

bool GetAccountMyCard(std::string_view Address, bool Strict, std::string& Text, std::unique_ptr<TvCard>* CardOut) {
    Text.clear();
    if (CardOut) CardOut->reset();
    if (Trim(Address).empty()) return false;
    try {
        const TmailStructure& settings = MailSettings();
        std::string sessionID;
        LoginUser(settings.GroupwareSuperUser.View(), settings.GroupwareSuperUserPassword.View(), {}, sessionID,
                  /*NotRead=*/false, {});
        if (sessionID.empty()) return false;
        // From here on each return, and an exception too, logs the session out. Being declared
        // before the session reference below, the guard is destroyed after it, so the reference is
        // released before the log-out runs.
        TEndOnExit logout(sessionID, LogoutUser);
        // Going on after a failed substitution would read the super user's own card and give it
        // out as that of Address.
        if (!SubstituteUser(sessionID, Address)) return false;
        std::string group;
        if (!OpenGroup(sessionID, "*", {}, group, 0) || group.empty()) return false;
        TGWSessionRef session = FindGWSession(sessionID, /*AllowMeetingSession=*/false);
        if (!session || session->GroupSessions.empty()) return false;
        // OpenGroup answers the first entry it opened, which need not be the primary group; entry
        // 0 is the primary one once it returns, so the id is taken from there.
        const std::string primary = session->GroupSessions.front().GroupSessionID;
        std::unique_ptr<TvCard> card;
        // The card goes into a local first, so when Strict turns down an account card the caller's
        // CardOut is still null.
        const TMyCardSource source = GetMyCard(*session, primary, Text, CardOut ? &card : nullptr);
        if (source == TMyCardSource::None || (Strict && source != TMyCardSource::Stored)) {
            Text.clear();
            return false;
        }
        if (CardOut) *CardOut = std::move(card);
        return true;
    } catch (const std::exception& e) {
        LogException("GetAccountMyCard", e);
        Text.clear();
        if (CardOut) CardOut->reset();
        return false;
    }
}

std::string GetItemTimeZoneAttribute(std::string_view ItemID) {
    if (ItemID.empty()) return {};
    std::string result;
    // A failed read gives an empty text, which callers can tell from an item without such
    // attributes: that one still brings the header line.
    if (!ReadItemAttributes(ItemID, "AtrType=" + QuoteSQLString("tz"), /*WithValues=*/true, result,
                            /*Decoded=*/false))
        return {};
    return result;
}

bool CallFinishMeetingRecording(std::string_view RecordingData, std::string_view AudioPath, std::string_view Params,
                                std::string& Result) {
    // Set before any check, so each early return below leaves the default answer in Result.
    Result = std::string(FinishRecordingDefault);
    // The organizer is trimmed, so one of blanks only counts as missing; the event id is used just
    // as decoded.
    const std::string organizer = Trim(ParamsValue(Params, "organizer"));
    const std::string eventID = ParamsValue(Params, "evn_id");
    // Without both the call could only act as the super user itself.
    if (organizer.empty() || eventID.empty()) return false;
    const TmailStructure& settings = MailSettings();
    std::string session;
    // The reply to LoginUser is the session id the later calls need, so an empty reply counts as a
    // failed log-in even when the call itself worked.
    if (!CallService(session, "LoginUser", {}, settings.GroupwareSuperUser.View(),
                     settings.GroupwareSuperUserPassword.View()) ||
        session.empty()) {
        LogLine(ltCalendar, "SYSTEM", "Finish meeting recording of event " + eventID + ": no groupware session");
        return false;
    }
    bool answered = false;
    std::string reply;
    // A substitution that brought no answer is no substitution either: the
    // session would still be the super user's.
    if (CallService(reply, "SubstituteUser", session, organizer) && reply != "0") {
        std::string finished;
        // The answer goes to a string of its own, so a failed call or an empty reply cannot
        // overwrite the default already in Result.
        if (CallService(finished, "FinishMeetingRecording", session, eventID, RecordingData, AudioPath) &&
            !finished.empty()) {
            Result = finished;
            answered = true;
        }
    } else {
        LogLine(ltCalendar, "SYSTEM",
                "Finish meeting recording of event " + eventID + ": cannot act for " + organizer);
    }
    // Reached after a refused substitution as well, since the log-in already created a session.
    // Its reply is ignored: the outcome was settled above.
    CallService(reply, "LogoutUser", session, {});
    return answered;
}

} // namespace corvane
