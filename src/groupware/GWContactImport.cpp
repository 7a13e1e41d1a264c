#include "groupware/GWContactImport.h"

#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GWVersitOptions.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "versit/VersitCard.h"

namespace corvane {

namespace {

// Positions of the card's type flags.
enum : size_t { AdrNone = 0, AdrPostal = 3, AdrHome = 5, AdrWork = 6 };
enum : size_t { UrlHome = 1, UrlWork = 2 };
enum : size_t {
    PhPref = 1, PhWork = 2, PhHome = 3, PhVoice = 4, PhFax = 5, PhCell = 7, PhPager = 8, PhCar = 11,
    PhISDN = 12, PhRadio = 15, PhHearing = 16, PhTelex = 17, PhCallback = 18, PhAssistant = 19
};
constexpr size_t EmailPref = 12;
constexpr size_t IMPref = 5;

std::string JulianText(TDateTime Date) {
    if (Date == 0) return "0";
    return std::to_string(DateToJulianDay(Date < 0 ? -Date : Date));
}

// Up to three non-empty values, those flagged preferred first, each group
// in card order.
template <typename T, typename Get, typename Pref>
std::vector<std::string> PreferredFirst(const std::vector<T>& List, Get Value, Pref IsPref) {
    std::vector<std::string> out;
    for (int pass = 0; pass < 2; ++pass)
        for (const T& e : List) {
            const std::string& v = Value(e);
            if (v.empty() || IsPref(e) != (pass == 0)) continue;
            if (out.size() < 3) out.push_back(v);
        }
    return out;
}

} // namespace

std::string TContactAttributeRow::ParamText() const { return "AtrType=" + Type + "&AtrParam=" + URLEncode(Param); }

void NormalizeContactNames(TvCard& Card) {
    TvCardName& n = Card.Name;
    if (Card.FN.empty()) {
        Card.FN = Trim(n.FamilyName + " " + n.GivenName);
    } else if (n.FamilyName.empty() && n.GivenName.empty()) {
        n.AddName.clear();
        n.PrefixName.clear();
        SplitFullName(Card.FN, {}, n.GivenName, n.PrefixName, n.AddName, n.FamilyName);
    }
}

std::string ContactItemClass(const TvCard& Card) { return Card.Kind == vkGroup ? "L" : "C"; }

std::string BuildContactItemRow(const TvCard& Card, std::string_view Params) {
    std::string row;
    AppendParam(row, "ItmClass", ContactItemClass(Card));
    AppendParam(row, "ItmShareType", VersitClassToShareType(Card.Class_));
    AppendParam(row, "ItmCategory", Card.Categories);
    if (!Card.AltNote.empty()) {
        AppendParam(row, "ItmDescription", Card.AltNote);
        AppendParam(row, "ItmDescFormat", "text/html");
    } else {
        AppendParam(row, "ItmDescription", Card.Note);
        AppendParam(row, "ItmDescFormat", "text/plain");
    }
    AppendParam(row, "ItmClassifyAs", Card.FN);
    AppendParam(row, "ItmSortString", Card.SortString);
    AppendParam(row, "ItmInternetFreeBusy", Card.FBURL);
    AppendParam(row, "ItmGender", std::to_string(Card.Sex));
    AppendParam(row, "ItmNickName", Card.NickName);
    AppendParam(row, "ItmAssistantName", Card.AssistantName);
    AppendParam(row, "ItmManagerName", Card.ManagerName);
    AppendParam(row, "ItmSpouse", Card.SpouseName);
    AppendParam(row, "ItmOfficeLocation", Card.OfficeLocation);
    AppendParam(row, "ItmTitle", Card.Name.PrefixName);
    AppendParam(row, "ItmSuffix", Card.Name.SuffixName);
    AppendParam(row, "ItmSurname", Card.Name.FamilyName);
    AppendParam(row, "ItmFirstName", Card.Name.GivenName);
    AppendParam(row, "ItmMiddleName", Card.Name.AddName);
    AppendParam(row, "ItmBDate", JulianText(Card.BDay));
    AppendParam(row, "ItmAnniversary", JulianText(Card.Anniversary));
    AppendParam(row, "ItmJobTitle", Card.Org.Title);
    AppendParam(row, "ItmProfession", Card.Org.Role);
    AppendParam(row, "ItmCompany", Card.Org.OrgName);
    AppendParam(row, "ItmDepartment", Card.Org.OrgUnit);
    row += Params;
    return row;
}

char ContactPhoneLetter(const TvCard& Card, size_t PhoneIndex) {
    const auto& t = Card.Phone[PhoneIndex].Types;
    if (t[PhFax]) return t[PhHome] ? 'F' : t[PhWork] ? 'G' : 'N';
    if (t[PhHome]) return t[PhPref] ? 'A' : 'B';
    if (t[PhWork]) return t[PhPref] ? 'D' : t[PhVoice] ? 'E' : 'I';
    if (t[PhCar]) return 'J';
    if (t[PhISDN]) return 'K';
    if (t[PhPager]) return 'O';
    if (t[PhCell]) return 'L';
    if (t[PhPref]) return 'P';
    if (t[PhRadio]) return 'Q';
    if (t[PhTelex]) return 'R';
    if (t[PhHearing]) return 'S';
    if (t[PhCallback]) return 'H';
    if (t[PhAssistant]) return 'C';
    return 'M';
}

std::vector<std::string> BuildContactLocationRows(const TvCard& Card) {
    std::vector<std::string> rows;
    if (Card.Kind == vkGroup) {
        std::vector<TvCardEmail> members = Card.Email;
        if (members.empty()) members.emplace_back().Types[0] = true;
        for (size_t i = 0; i < members.size(); ++i) {
            std::string row;
            AppendParam(row, "LctType", i == 0 ? "O" : "L");
            if (!members[i].Email.empty()) {
                AppendParam(row, "LctDescription", members[i].Name);
                AppendParam(row, "LctEmail1", members[i].Email);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
    TvCardAddresses addresses = Card.Address;
    int64_t home = -1, work = -1, other = -1;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const auto& t = addresses[i].Types;
        if (t[AdrHome])
            home = static_cast<int64_t>(i);
        else if (t[AdrWork])
            work = static_cast<int64_t>(i);
        else if (t[AdrNone])
            other = static_cast<int64_t>(i);
    }
    auto append = [&](size_t Type) {
        addresses.emplace_back().Types[Type] = true;
        return static_cast<int64_t>(addresses.size() - 1);
    };
    if (home < 0) home = append(AdrHome);
    std::string homePage, workPage, otherPage;
    for (const TvCardURL& u : Card.URL) {
        if (u.Types[UrlHome]) {
            homePage = u.URL;
        } else if (u.Types[UrlWork]) {
            if (work < 0) work = append(AdrWork);
            workPage = u.URL;
        } else {
            if (other < 0) other = append(AdrNone);
            otherPage = u.URL;
        }
    }
    bool firstHome = true;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const TvCardAddress& a = addresses[i];
        const int64_t at = static_cast<int64_t>(i);
        std::string row;
        std::string page;
        if (a.Types[AdrHome]) {
            AppendParam(row, "LctType", "H");
            if (at == home) page = homePage;
        } else if (a.Types[AdrWork]) {
            AppendParam(row, "LctType", "B");
            if (at == work) page = workPage;
        } else if (a.Types[AdrPostal]) {
            AppendParam(row, "LctType", "M");
        } else {
            AppendParam(row, "LctType", "O");
            if (at == other) page = otherPage;
        }
        AppendParam(row, "LctWebPage", page);
        AppendParam(row, "LctStreet", a.Street);
        AppendParam(row, "LctCity", a.Locality);
        AppendParam(row, "LctCountry", a.Country);
        AppendParam(row, "LctState", a.Region);
        AppendParam(row, "LctZIP", a.PostalCode);
        AppendParam(row, "LctDescription", a.Label_);
        if (a.Types[AdrHome] && firstHome) {
            firstHome = false;
            const auto emails = PreferredFirst(
                Card.Email, [](const TvCardEmail& e) -> const std::string& { return e.Email; },
                [](const TvCardEmail& e) { return e.Types[EmailPref]; });
            for (size_t k = 0; k < emails.size(); ++k)
                AppendParam(row, "LctEmail" + std::to_string(k + 1), emails[k]);
            const auto ims = PreferredFirst(
                Card.IM, [](const TvCardIM& e) -> const std::string& { return e.IM; },
                [](const TvCardIM& e) { return e.Types[IMPref]; });
            for (size_t k = 0; k < ims.size(); ++k)
                AppendParam(row, k == 0 ? std::string("LctIM") : "LctIM" + std::to_string(k + 1), ims[k]);
            std::string seen;
            for (size_t p = 0; p < Card.Phone.size(); ++p) {
                if (Card.Phone[p].Phone.empty()) continue;
                const char letter = ContactPhoneLetter(Card, p);
                if (seen.find(letter) != std::string::npos) continue;
                seen += letter;
                AppendParam(row, PhoneTypeToColumn(std::string(1, letter)), Card.Phone[p].Phone);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<TContactAttributeRow> BuildContactAttributeRows(const TvCard& Card) {
    std::vector<TContactAttributeRow> rows;
    for (const TVersitAttribute& x : Card.X)
        if (!IsHandledXProperty(x.Name)) rows.push_back({"x", x.Name, x.Value});
    for (const TVersitAttribute& a : Card.X_Attributes)
        rows.push_back({"xattr", {}, a.PropName + ";" + a.PropMD5 + ";" + a.Name + ";" + URLEncode(a.Value)});
    if (!Card.Key.empty()) rows.push_back({"cert", {}, Card.Key});
    return rows;
}

} // namespace corvane
