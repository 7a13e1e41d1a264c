/*
 * Parses the XML of one contact and sorts its child elements into column lists through a fixed
 * table. Each element is looked up by its name without prefix, and its value lands in the item
 * row, the home row or the business row. Once all elements are read, columns that depend on others
 * are derived: the description format and the name parts. The location rows are handed over last,
 * home before business.
 */
#include "apilib/EasContact.h"

#include <cstring>

#include "lib/XMLUnit.h"

namespace corvane {

namespace {

enum TTarget { tItem, tHome, tBusiness };

struct TMapping {
    const char* Element;   // local name after "Contacts:"
    TTarget Target;
    const char* Column;
};

// The same column may appear under two targets, as LctStreet does for home and business, so Target
// decides the row. Business phone and fax numbers go to the home row, which has separate columns
// for them.
const TMapping Mappings[] = {
    {"FileAs", tItem, "ItmClassifyAs"},
    {"Body", tItem, "ItmDescription"},
    {"FirstName", tItem, "ItmFirstName"},
    {"MiddleName", tItem, "ItmMiddleName"},
    {"LastName", tItem, "ItmSurname"},
    {"CompanyName", tItem, "ItmCompany"},
    {"JobTitle", tItem, "ItmJobTitle"},
    {"HomeAddressStreet", tHome, "LctStreet"},
    {"HomeAddressCity", tHome, "LctCity"},
    {"HomeAddressState", tHome, "LctState"},
    {"HomeAddressPostalCode", tHome, "LctZIP"},
    {"HomeAddressCountry", tHome, "LctCountry"},
    {"Email1Address", tHome, "LctEmail1"},
    {"Email2Address", tHome, "LctEmail2"},
    {"Email3Address", tHome, "LctEmail3"},
    {"HomeTelephoneNumber", tHome, "LctPhnHome1"},
    {"Home2TelephoneNumber", tHome, "LctPhnHome2"},
    {"MobileTelephoneNumber", tHome, "LctPhnMobile"},
    {"HomeFaxNumber", tHome, "LctPhnFaxHome"},
    {"PagerNumber", tHome, "LctPhnPager"},
    {"BusinessTelephoneNumber", tHome, "LctPhnWork1"},
    {"Business2TelephoneNumber", tHome, "LctPhnWork2"},
    {"BusinessFaxNumber", tHome, "LctPhnFaxWork"},
    {"BusinessAddressStreet", tBusiness, "LctStreet"},
    {"BusinessAddressCity", tBusiness, "LctCity"},
    {"BusinessAddressState", tBusiness, "LctState"},
    {"BusinessAddressPostalCode", tBusiness, "LctZIP"},
    {"BusinessAddressCountry", tBusiness, "LctCountry"},
    {"WebPage", tBusiness, "LctWebPage"},
};

// Cuts at the first colon: "Contacts:FileAs" gives "FileAs", and a tag without a colon is returned
// whole. The result points into tag's text.
std::string_view LocalName(std::string_view tag) {
    auto p = tag.find(':');
    return p == std::string_view::npos ? tag : tag.substr(p + 1);
}

// Sets a column, the later value winning when an element is repeated.
void SetColumn(TColumnValues& row, const char* column, std::string value) {
    for (auto& cv : row)
        if (cv.first == column) {
            cv.second = std::move(value);
            return;
        }
    row.emplace_back(column, std::move(value));
}

// Null means the column is absent; a column with an empty value is still found. The pointer holds
// only until the row grows.
const std::string* FindColumn(const TColumnValues& row, const char* column) {
    for (const auto& cv : row)
        if (cv.first == column) return &cv.second;
    return nullptr;
}

} // namespace

bool EasContactToRows(const std::string& xml, TContactRows& rows) {
    // Cleared first, so every false return leaves the caller with empty rows.
    rows = TContactRows();
    TXMLObject doc;
    doc.ParseXML(xml);
    if (!doc.Complete()) return false;
    const TXMLObject* root = nullptr;
    for (const auto& c : doc.Children) {
        // Text beside the root element may only be blank.
        if (c->XMLTagName.empty()) {
            if (!Trim(c->XMLValue).empty()) return false;
            continue;
        }
        if (c->XMLType == xtXMLDeclaration) continue;
        if (root) return false;
        root = c.get();
    }
    if (!root || LocalName(root->XMLTagName) != "ApplicationData") return false;

    TColumnValues home{{"LctType", "H"}};
    TColumnValues business{{"LctType", "B"}};
    for (const auto& c : root->Children) {
        std::string_view name = LocalName(c->XMLTagName);
        for (const auto& m : Mappings) {
            if (name != m.Element) continue;
            TColumnValues& row = m.Target == tItem ? rows.Item : m.Target == tHome ? home : business;
            SetColumn(row, m.Column, c->Value());
            break;
        }
    }
    if (FindColumn(rows.Item, "ItmDescription")) SetColumn(rows.Item, "ItmDescFormat", "text/plain");
    // A display name without given or family name is split as a full name:
    // the first word is the given name, the last the family name.
    const std::string* fileAs = FindColumn(rows.Item, "ItmClassifyAs");
    if (fileAs && !FindColumn(rows.Item, "ItmFirstName") && !FindColumn(rows.Item, "ItmSurname")) {
        // A copy, since adding columns below may move the row's storage and leave fileAs dangling.
        std::string full = Trim(*fileAs);
        // A display name holding "@" is taken for an address and not split.
        if (full.find('@') == std::string::npos && !full.empty()) {
            auto first = full.find(' ');
            if (first == std::string::npos) {
                SetColumn(rows.Item, "ItmFirstName", full);
            } else {
                auto last = full.rfind(' ');
                SetColumn(rows.Item, "ItmFirstName", full.substr(0, first));
                SetColumn(rows.Item, "ItmSurname", Trim(full.substr(last + 1)));
                // For "One Two Three" first is 3 and last is 7, so " Two" is cut and trimmed. With
                // a single space both positions are equal and the middle part is empty.
                std::string middle = Trim(full.substr(first, last - first));
                if (!middle.empty()) SetColumn(rows.Item, "ItmMiddleName", middle);
            }
        }
    }
    rows.Locations.push_back(std::move(home));
    // LctType alone makes the size 1, so one mapped business element, even an empty one, adds this
    // row.
    if (business.size() > 1) rows.Locations.push_back(std::move(business));
    return true;
}

} // namespace corvane
