#pragma once
// Loading an anti-virus engine library for the engine clients: always by its
// full path inside the engine's folder, so the process's current folder is
// neither changed nor searched. A missing library is the normal case (the
// engine is simply not used); only when its folder exists is the failure
// written to the function-error log.
#include <string>
#include <string_view>

#include "platform/Modules.h"

namespace corvane {

// Folder with "\" separators and one trailing "\"; empty stays empty.
std::string NormalizeEngineFolder(std::string_view Folder);

// The text after the last "\\" or "/" of Path.
std::string FileNamePart(std::string_view Path);

// Loads Folder (normalised) + LibraryName; 0 when it cannot be loaded.
HMODULE LoadEngineLibrary(const std::string& Folder, std::string_view LibraryName);

// Resolves Name into Entry with the type of the declaration it points to;
// nullptr when the library lacks it.
template <typename TEntry>
void ResolveEngineEntry(HMODULE Library, const char* Name, TEntry& Entry) {
    Entry = reinterpret_cast<TEntry>(GetProcAddress(Library, Name));
}

} // namespace corvane
