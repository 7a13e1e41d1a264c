#pragma once
// Helpers of the contact conversion tests: row texts read as stored columns,
// cards made from content lines, and a card taken through its stored rows
// and back.
#include <memory>
#include <string>
#include <vector>

#include "groupware/GWContactExport.h"
#include "groupware/GWContactImport.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "versit/VersitCard.h"

namespace corvane::testing {

// A row text as stored columns: names lower-cased, values decoded.
inline TContactColumns RowColumns(const std::string& Row) {
    TContactColumns c;
    size_t start = 0, amp;
    while ((amp = Row.find('&', start)) != std::string::npos) {
        const std::string pair = Row.substr(start, amp - start);
        const size_t eq = pair.find('=');
        c[LowerCase(pair.substr(0, eq))] = URLDecode(pair.substr(eq + 1));
        start = amp + 1;
    }
    return c;
}

// The non-empty columns of a row text as "Name=value" joined by " ".
inline std::string Filled(const std::string& Row) {
    std::string out;
    size_t start = 0, amp;
    while ((amp = Row.find('&', start)) != std::string::npos) {
        const std::string pair = Row.substr(start, amp - start);
        start = amp + 1;
        const size_t eq = pair.find('=');
        const std::string value = URLDecode(pair.substr(eq + 1));
        if (value.empty()) continue;
        if (!out.empty()) out += ' ';
        out += pair.substr(0, eq) + "=" + value;
    }
    return out;
}

inline std::unique_ptr<TvCard> Card(const std::string& Lines) {
    auto c = std::make_unique<TvCard>();
    c->SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\n" + Lines + "END:VCARD\r\n");
    return c;
}

inline std::vector<std::string> FilledLocations(const TvCard& C) {
    std::vector<std::string> out;
    for (const std::string& r : BuildContactLocationRows(C)) out.push_back(Filled(r));
    return out;
}

// Stored rows of a card and the card read back from them.
inline std::unique_ptr<TvCard> RoundTrip(TvCard& In, std::vector<std::string>* LocationsOut = nullptr) {
    TvCard copy;
    copy.SetVersit(In.GetVersit());
    NormalizeContactNames(copy);
    auto owned = std::make_unique<TvCard>();
    TvCard& out = *owned;
    ContactRowToVCard(RowColumns(BuildContactItemRow(copy, {})), {}, out);
    std::vector<TContactColumns> locations;
    for (const std::string& r : BuildContactLocationRows(copy)) {
        locations.push_back(RowColumns(r));
        if (LocationsOut) LocationsOut->push_back(Filled(r));
    }
    AddContactLocationsToVCard(locations, out);
    std::vector<TContactColumns> attributes;
    for (const TContactAttributeRow& a : BuildContactAttributeRows(copy))
        attributes.push_back({{"atrtype", a.Type}, {"atrparam", a.Param}, {"datavalue", a.Value}});
    AddContactAttributesToVCard(attributes, out);
    return owned;
}

} // namespace corvane::testing
