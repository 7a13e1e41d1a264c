#pragma once
// The groupware's folder types (the letters of the FdrType column), the name
// each type's default folder is created with, and the choice of a user's
// default folder of each type from a folder list.
//
// Folder lists are API result texts (a header line of field names, then one
// "&"-joined record per folder) as the folder list operations write them.
// Pure functions of their arguments; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ApiResultTable.h"

namespace corvane {

class TAnsiStrings;

enum class TGWFolderType : uint8_t { Events, Contacts, Tasks, Notes, Journal, Files };
constexpr int32_t GWFolderTypeCount = 6;

// "E", "C", "T", "N", "J", "F".
char FolderTypeLetter(TGWFolderType Type);
// "Events", "Contacts", "Tasks", "Notes", "Journal", "Files".
const char* DefaultFolderName(TGWFolderType Type);
// The type of a folder-type letter (exact case); false for any other byte.
bool FolderTypeFromLetter(char Letter, TGWFolderType& Type);

// The default folder of one type, and whether a row marked it as such.
struct TDefaultFolder {
    std::string ID;
    bool IsDefault = false;
};
// Indexed by TGWFolderType.
using TDefaultFolders = std::array<TDefaultFolder, GWFolderTypeCount>;

// For each type, over the rows of that type (fields "fdrtype", "fdr_id",
// "fdr_default", any case): exactly one row whose fdr_default is "1" gives
// its id with IsDefault; otherwise IsDefault is false and the id is that of
// the folder named like the type's default folder, else of the first
// top-level folder (an id without "\"), else empty. A text without a header
// leaves every entry empty.
TDefaultFolders ResolveDefaultFolders(const std::string& FolderList);

// The FDR_ID of the first of Rows (record lines read by Header) whose FdrType
// equals FolderType exactly and whose Fdr_Default is "1"; empty when none.
std::string GetDefaultFolderID(const TAnsiStrings& Rows, const THeaderIndexList& Header,
                               std::string_view FolderType);

} // namespace corvane
