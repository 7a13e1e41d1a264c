/*
 * Derives names from people and accounts and decides whether an address may use the groupware. The
 * name functions work only on what they are given; SplitFullName first brings both spellings of a
 * name into the "Last, First" form, so one piece of code takes it apart. CheckGroupwareAccess
 * looks the account up and leaves the decision to an installed hook, the only state kept here.
 */
#include "groupware/GWHelperNames.h"

#include <atomic>
#include <memory>

#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Atomic, so the hook can be installed or removed while other threads are checking addresses.
std::atomic<TGroupwareAccessHook> AccessHook{nullptr};

// Column of letters "A".."S"; "M" stands for the plain other phone.
constexpr const char* PhoneColumns[19] = {
    "LctPhnHome1",   "LctPhnHome2",  "LctPhnAssistant", "LctPhnWork1",   "LctPhnWork2",
    "LctPhnFaxHome", "LctPhnFaxWork", "LctPhnCallback", "LctPhnCompany", "LctPhnCar",
    "LctPhnISDN",    "LctPhnMobile", "LctPhnOther",     "LctPhnOtherFax", "LctPhnPager",
    "LctPhnPrimary", "LctPhnRadio",  "LctPhnTelex",     "LctPhnHearing"};

// The text up to the first blank, and the trimmed rest after it.
void SplitFirstWord(std::string_view Text, std::string& Word, std::string& Rest) {
    const size_t blank = Text.find(' ');
    if (blank == std::string_view::npos) {
        Word = std::string(Text);
        Rest.clear();
    } else {
        Word = std::string(Text.substr(0, blank));
        Rest = Trim(Text.substr(blank + 1));
    }
}

} // namespace

std::string PhoneTypeToColumn(std::string_view PhoneType) {
    if (PhoneType.size() == 1) {
        // "d" becomes "D", index 3, which is LctPhnWork1. The range test keeps the index within
        // the 19 columns.
        const char c = UpperCase(PhoneType)[0];
        if (c >= 'A' && c <= 'S') return PhoneColumns[c - 'A'];
    }
    return "LctPhnOther";
}

bool SplitFullName(std::string_view FullName, std::string_view FallbackName, std::string& FirstName,
                   std::string& Title, std::string& MiddleName, std::string& LastName) {
    std::string name(FullName.empty() ? FallbackName : FullName);
    // Each turn removes one blank of a pair, so longer runs shrink to a single blank as well.
    for (size_t p; (p = name.find("  ")) != std::string::npos;) name.erase(p, 1);
    name = Trim(name);

    // "Dr. Ann Mary Lee" becomes "Lee, Dr. Ann Mary", from which follow last name "Lee", title
    // "Dr.", first name "Ann" and middle name "Mary". A single word has no blank, gets no comma
    // and ends up whole as the last name.
    if (name.find(',') == std::string::npos) {
        const size_t blank = name.rfind(' ');
        if (blank != std::string::npos) name = name.substr(blank + 1) + ", " + name.substr(0, blank);
    }

    const size_t comma = name.find(',');
    LastName = name.substr(0, comma);
    std::string rest = comma == std::string::npos ? std::string() : Trim(std::string_view(name).substr(comma + 1));

    std::string word, after;
    SplitFirstWord(rest, word, after);
    if (word.find('.') != std::string::npos) {
        Title = word;
        rest = after;
    } else {
        Title.clear();
    }
    SplitFirstWord(rest, FirstName, MiddleName);
    return true;
}

std::string GetAccountDisplayName(const TUserSetting& Setting) {
    std::string result;
    if (Setting.Attribute == aaGroup) result = Setting.HABFoldername.Str();
    if (result.empty()) {
        const std::string_view name = Setting.Name.View();
        const size_t semicolon = name.find(';');
        // Takes the part behind the semicolon: "Ann Lee;Sales" displays as "Sales". Without a
        // semicolon, or with nothing after it, the address is used.
        if (semicolon != std::string_view::npos) result = std::string(name.substr(semicolon + 1));
    }
    if (result.empty()) GetAccountAddress(Setting, result);
    return result;
}

std::string MakeOwnerGroupName(std::string_view Address) { return "~" + std::string(Address); }

void SetGroupwareAccessHook(TGroupwareAccessHook Hook) { AccessHook.store(Hook); }

bool CheckGroupwareAccess(std::string_view Address) {
    auto setting = std::make_unique<TUserSetting>();
    std::string domain;
    if (!LookupAccount(Address, *setting, /*Follow=*/true, &domain, /*ForwardUnknown=*/false)) return true;
    if (setting->Attribute != aaUser) return true;
    // Loaded once, so the null test and the call see the same hook even if it is replaced in
    // between.
    const TGroupwareAccessHook hook = AccessHook.load();
    return !hook || hook(*setting, domain);
}

} // namespace corvane
