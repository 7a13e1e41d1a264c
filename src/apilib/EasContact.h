#pragma once
// Turns an ActiveSync contact item ("ApplicationData" with Contacts:* text
// elements) into the column values of one ContactItem row and its
// ContactLocation rows: a home location ("H") that also carries the e-mail
// address and the phones, and a business location ("B") when the item has a
// business street or a web page. Pure function of its input; any thread.
#include <string>
#include <utility>
#include <vector>

namespace corvane {

using TColumnValues = std::vector<std::pair<std::string, std::string>>;

struct TContactRows {
    TColumnValues Item;                   // ContactItem columns (no keys or stamps)
    std::vector<TColumnValues> Locations; // ContactLocation columns, LctType first
};

// False when the text is not a complete XML document whose one top-level
// element is "ApplicationData" (any prefix). Unknown elements are ignored.
bool EasContactToRows(const std::string& xml, TContactRows& rows);

} // namespace corvane
