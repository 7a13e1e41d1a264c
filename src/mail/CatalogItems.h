#pragma once
// The items of a catalog account's catalog file: each CATALOG element of
// the XML names a catalog, its password, the file items it publishes and
// the folder whose files may be fetched, optionally packed into a ZIP
// archive. Pure functions of their arguments; any thread.
#include <string>
#include <string_view>

namespace corvane {

// One CATALOG element.
struct TCatalogItem {
    std::string Name;  // NAME, at most 255 bytes; compared without regard to case
    std::string Pass;  // PASS, at most 255 bytes: password of the catalog's items
    bool PathEnabled = false;  // PATHENABLED: files of Path may be fetched and listed
    bool Recursive = false;    // RECURSIVE: sub-folders of Path may be named
    bool Package = false;      // PACKAGE: a fetched path goes packed into a ZIP archive
    std::string Path;          // PATH, at most 255 bytes: the catalog's folder
    std::string PackageName;   // PACKAGENAME, at most 255 bytes: attachment name of the archive
    std::string Items;         // ITEMS: lines of an item name, "|" and a file path
};

// Fills Item (cleared first) from the children of one CATALOG element, given
// as its inner XML text: each field is the decoded text of its child (empty
// when missing), the 255-byte fields cut; the flags are true for "true" or
// "yes" in any case, or a non-zero number.
void ReadCatalogItem(std::string_view Element, TCatalogItem& Item);

} // namespace corvane
