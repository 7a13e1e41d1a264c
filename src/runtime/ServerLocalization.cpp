/*
 * Looks up user-visible texts by key and language in tables read from XML files. GetString settles
 * the language, then LocalizeString asks that language's container and tries English when the
 * answer is empty. The first lookup fills the map of languages under the table's lock. Until
 * InitServerLocalizationUnit has run, GetString finds no table and returns an empty string.
 */
#include "runtime/ServerLocalization.h"

#include "lib/StringUnit.h"
#include "lib/XMLUnit.h"
#include "platform/Files.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
// Never destroyed itself: the unit's end may run after the static
// destructors (the API library ends its units at process exit).
std::unique_ptr<TServerLocalization>& GlobalLocalization = *new std::unique_ptr<TServerLocalization>;
} // namespace

TLanguageContainer::TLanguageContainer(const std::string& FName) {
    TXMLObject doc;
    doc.ParseXMLFile(FName);
    TXMLObject* strings = nullptr;
    doc.XPath("STRINGS", xetXML, &strings);
    if (!strings) return;
    for (const auto& child : strings->Children)
        if (!child->XMLTagName.empty()) Hash[LowerCaseA(child->XMLTagName)] = child->Value();
}

std::string TLanguageContainer::Get(std::string_view Key) {
    TSectionGuard guard(CS);
    auto it = Hash.find(LowerCaseA(Key));
    return it == Hash.end() ? std::string() : it->second;
}

void TServerLocalization::LoadLanguages() {
    const std::string base = GetInstallPath() + "xml\\server\\";
    std::unordered_map<std::string, std::unique_ptr<TLanguageContainer>> loaded;
    TSearchRec sr;
    if (FindFirst(base + "*.*", faAnyFile, sr) == 0) {
        do {
            // Skips "." and ".." along with other names that start with a dot; continue still runs
            // the FindNext in the loop condition.
            if (sr.Name.empty() || sr.Name[0] == '.') continue;
            loaded[LowerCaseA(sr.Name)] = std::make_unique<TLanguageContainer>(base + sr.Name + "\\lang.xml");
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
    LangHash = std::move(loaded);
    // Set even when no language folder was found, so an empty table is not loaded again at each
    // lookup.
    Initialized = true;
}

std::string TServerLocalization::LocalizeString(std::string_view Key, std::string_view Lang) {
    const std::string lang = LowerCaseA(Lang);
    std::string text;
    {
        TSectionGuard guard(CS);
        if (!Initialized) LoadLanguages();
        auto it = LangHash.find(lang);
        if (it != LangHash.end()) text = it->second->Get(Key);
    }
    // Runs after the guard's block has ended. The second call has lang "en", so it goes no deeper.
    // A text stored as empty falls back too.
    if (text.empty() && lang != "en") return LocalizeString(Key, "en");
    return text;
}

std::string TServerLocalization::GetString(std::string_view Key, std::string_view Lang) {
    std::string lang(Lang);
    if (lang.empty()) lang = MailSettings().DefaultLanguage.Str();
    if (lang.empty()) lang = "en";
    TServerLocalization* table = ServerLocalization();
    return table ? table->LocalizeString(Key, lang) : std::string();
}

TServerLocalization* ServerLocalization() { return GlobalLocalization.get(); }
void InitServerLocalizationUnit() { GlobalLocalization = std::make_unique<TServerLocalization>(); }
void FiniServerLocalizationUnit() { GlobalLocalization.reset(); }

} // namespace corvane
