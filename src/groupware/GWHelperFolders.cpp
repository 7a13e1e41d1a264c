/*
 * Translates folder types to their letters and default names, and picks default folders out of
 * folder lists. ResolveDefaultFolders walks the list text once, gathers candidates per type, and
 * chooses only after the last row, because a default mark counts only if no other row of that type
 * carries one. GetDefaultFolderID works on rows already split and takes the first marked one
 * without that check. No state outlives a call.
 */
#include "groupware/GWHelperFolders.h"

#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"

namespace corvane {

namespace {

// Both tables are indexed by the numeric value of TGWFolderType, so enum, letters and names must
// keep the same order.
constexpr char FolderLetters[GWFolderTypeCount] = {'E', 'C', 'T', 'N', 'J', 'F'};
constexpr const char* FolderNames[GWFolderTypeCount] = {"Events", "Contacts", "Tasks", "Notes", "Journal", "Files"};

// What the rows of one type offer, gathered in one pass.
struct TFolderCandidates {
    int32_t DefaultCount = 0;
    std::string LastDefault;
    std::string Named;
    bool HasNamed = false;
    std::string TopLevel;
    bool HasTopLevel = false;
};

} // namespace

char FolderTypeLetter(TGWFolderType Type) { return FolderLetters[static_cast<uint8_t>(Type)]; }

const char* DefaultFolderName(TGWFolderType Type) { return FolderNames[static_cast<uint8_t>(Type)]; }

bool FolderTypeFromLetter(char Letter, TGWFolderType& Type) {
    for (int32_t i = 0; i < GWFolderTypeCount; ++i) {
        if (FolderLetters[i] == Letter) {
            Type = static_cast<TGWFolderType>(i);
            return true;
        }
    }
    return false;
}

TDefaultFolders ResolveDefaultFolders(const std::string& FolderList) {
    TDefaultFolders result;
    std::string text = FolderList;
    THeaderIndexList header;
    if (!ParseResultHeader(text, header)) return result;

    std::array<TFolderCandidates, GWFolderTypeCount> found;
    size_t pos = 0;
    std::string_view lineText;
    while (NextLine(text, pos, lineText)) {
        if (lineText.empty()) continue;
        const std::string line(lineText);

        const std::string type = GetResultField(line, "fdrtype", header);
        TGWFolderType kind;
        // Rows whose type is not exactly one known letter are skipped and influence no type's
        // choice.
        if (type.size() != 1 || !FolderTypeFromLetter(type[0], kind)) continue;
        TFolderCandidates& c = found[static_cast<uint8_t>(kind)];
        const std::string id = GetResultField(line, "fdr_id", header);
        if (GetResultField(line, "fdr_default", header) == "1") {
            // Each marked row overwrites LastDefault; it is used only when the final count is 1,
            // so the overwriting does no harm.
            ++c.DefaultCount;
            c.LastDefault = id;
        }
        if (!c.HasNamed && id == DefaultFolderName(kind)) {
            c.Named = id;
            c.HasNamed = true;
        }
        if (!c.HasTopLevel && id.find('\\') == std::string::npos) {
            c.TopLevel = id;
            c.HasTopLevel = true;
        }
    }

    for (int32_t i = 0; i < GWFolderTypeCount; ++i) {
        const TFolderCandidates& c = found[i];
        TDefaultFolder& f = result[i];
        // Two marked rows "Work" and "Home" of type E give DefaultCount 2, so neither mark counts:
        // the id becomes "Events" if such a row exists, else the first id without a backslash, and
        // IsDefault stays false.
        if (c.DefaultCount == 1) {
            f.ID = c.LastDefault;
            f.IsDefault = true;
        } else if (c.HasNamed) {
            f.ID = c.Named;
        } else if (c.HasTopLevel) {
            f.ID = c.TopLevel;
        }
    }
    return result;
}

std::string GetDefaultFolderID(const TAnsiStrings& Rows, const THeaderIndexList& Header,
                               std::string_view FolderType) {
    for (int32_t i = 0; i < Rows.Count(); ++i) {
        const std::string& line = Rows.Strings(i);
        if (GetResultField(line, "FdrType", Header) == FolderType && GetResultField(line, "Fdr_Default", Header) == "1")
            return GetResultField(line, "FDR_ID", Header);
    }
    return {};
}

} // namespace corvane
