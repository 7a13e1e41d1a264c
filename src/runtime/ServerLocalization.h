#pragma once
// Texts the services show to users (notices, generated messages, web
// texts), looked up by key and language in the string files
// <install>\xml\server\<language>\lang.xml. Each file's element STRINGS has
// one child per text: the tag is the key, the value the text. A text missing
// in a language falls back to English ("en"); keys and language names ignore
// case.
//
// TServerLocalization is the process-wide table of languages, made at
// start-up and loaded at the first lookup; the files are not read again
// afterwards. Each language is
// a TLanguageContainer. The table and each container guard themselves with
// their own critical section: lookups from any thread are safe.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/SyncObjs.h"

namespace corvane {

class TLanguageContainer {
public:
    // Loads FName; a missing or malformed file gives an empty container. A
    // later child with the same key replaces the earlier text.
    explicit TLanguageContainer(const std::string& FName);
    // The text of Key (any case), or empty.
    std::string Get(std::string_view Key);

private:
    TCriticalSection CS;
    std::unordered_map<std::string, std::string> Hash;
};

class TServerLocalization {
public:
    TServerLocalization() = default;
    TServerLocalization(const TServerLocalization&) = delete;
    TServerLocalization& operator=(const TServerLocalization&) = delete;

    // The process-wide lookup: an empty Lang is the default language setting,
    // or "en" when that is empty too.
    static std::string GetString(std::string_view Key, std::string_view Lang);
    // The text of Key in Lang, else in English; empty when neither has it.
    std::string LocalizeString(std::string_view Key, std::string_view Lang);

private:
    void LoadLanguages();

    bool Initialized = false;
    TCriticalSection CS;
    std::unordered_map<std::string, std::unique_ptr<TLanguageContainer>> LangHash;
};

// The process-wide table; nullptr outside start-up and shut-down.
TServerLocalization* ServerLocalization();
void InitServerLocalizationUnit();
void FiniServerLocalizationUnit();

} // namespace corvane
