/*
 * Turns the inner XML of one CATALOG element into a TCatalogItem, looking up each child by tag
 * name and cutting the short text fields to 255 bytes.
 */
#include "mail/CatalogItems.h"

#include "lib/XMLText.h"

namespace corvane {

namespace {

std::string Cut255(std::string Text) {
    if (Text.size() > 255) Text.resize(255);
    return Text;
}

} // namespace

void ReadCatalogItem(std::string_view Element, TCatalogItem& Item) {
    Item = TCatalogItem();
    Item.Name = Cut255(GetXMLItem(Element, "NAME"));
    Item.Pass = Cut255(GetXMLItem(Element, "PASS"));
    Item.PathEnabled = StrToBoolean(GetXMLItem(Element, "PATHENABLED"));
    Item.Recursive = StrToBoolean(GetXMLItem(Element, "RECURSIVE"));
    Item.Package = StrToBoolean(GetXMLItem(Element, "PACKAGE"));
    Item.Path = Cut255(GetXMLItem(Element, "PATH"));
    Item.PackageName = Cut255(GetXMLItem(Element, "PACKAGENAME"));
    // The one text left uncut: it holds a list of lines.
    Item.Items = GetXMLItem(Element, "ITEMS");
}

} // namespace corvane
