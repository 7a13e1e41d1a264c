#pragma once
// Names the groupware derives from people and accounts: the ContactLocation
// phone column of a phone type letter, the parts of a person's full name,
// the display name of an account, the name of a user's own group, and
// whether an address may use the groupware at all.
//
// All but CheckGroupwareAccess are pure functions of their arguments; that
// one reads the account store (which guards itself). Any thread.
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

// The ContactLocation column of a phone type letter, compared after
// upper-casing: A LctPhnHome1, B LctPhnHome2, C LctPhnAssistant,
// D LctPhnWork1, E LctPhnWork2, F LctPhnFaxHome, G LctPhnFaxWork,
// H LctPhnCallback, I LctPhnCompany, J LctPhnCar, K LctPhnISDN,
// L LctPhnMobile, N LctPhnOtherFax, O LctPhnPager, P LctPhnPrimary,
// Q LctPhnRadio, R LctPhnTelex, S LctPhnHearing; "M", an empty text and
// every other text give LctPhnOther.
std::string PhoneTypeToColumn(std::string_view PhoneType);

// The parts of a person's name from FullName, or from FallbackName when
// FullName is empty. Doubled blanks are collapsed and the ends trimmed; a
// name without "," but with blanks is read as "First [Middle...] Last",
// otherwise as "Last, [Title.] First [Middle...]". A first word of the
// part after the comma holding "." is the title. A single word is the last
// name. Always true.
bool SplitFullName(std::string_view FullName, std::string_view FallbackName, std::string& FirstName,
                   std::string& Title, std::string& MiddleName, std::string& LastName);

// A group account's HABFoldername; when that is empty, or for other kinds,
// the part of Name after its first ";"; when that is empty too, the
// account's primary alias "@" its domain.
std::string GetAccountDisplayName(const TUserSetting& Setting);

// "~" followed by Address: the name of the group a user owns.
std::string MakeOwnerGroupName(std::string_view Address);

// Decides whether a user account may use the groupware service in its
// domain. Installed by the login policy; none installed allows every account.
using TGroupwareAccessHook = bool (*)(const TUserSetting& Setting, std::string_view Domain);
void SetGroupwareAccessHook(TGroupwareAccessHook Hook);
// False only when Address belongs to an account of kind aaUser that the
// login policy keeps from the groupware; true for other kinds and for an
// address no account receives.
bool CheckGroupwareAccess(std::string_view Address);

} // namespace corvane
