#pragma once
// An account-change journal held in memory for the account tests, in place
// of the folder-size cache's database. It hands its lines back newest first,
// since the real journal promises no order; it can be told to fail.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/AccountNotificationUnit.h"
#include "platform/Collation.h"

namespace corvane::testing {

class TMemoryJournal : public TAccountChangeJournal {
public:
    struct TLine {
        std::string Domain;
        TAccountChangeInfo Info;
    };

    bool InsertIntoAccountCacheJournal(std::string_view Domain, const std::vector<TAccountChangeInfo>& List) override {
        std::lock_guard<std::mutex> lock(FLock);
        if (Fail) return false;
        for (const TAccountChangeInfo& i : List) FLines.push_back({AnsiLowerCase(Domain), i});
        return true;
    }
    bool GetAccountCacheJournal(std::string_view Domain, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                std::vector<TAccountChangeInfo>& List) override {
        std::lock_guard<std::mutex> lock(FLock);
        ++Reads;
        if (Fail) return false;
        for (auto it = FLines.rbegin(); it != FLines.rend(); ++it)
            if (it->Domain == AnsiLowerCase(Domain) && StampIsLater(it->Info.TimeStamp, OldTimeStamp) &&
                !StampIsLater(it->Info.TimeStamp, NewTimeStamp))
                List.push_back(it->Info);
        return true;
    }
    std::vector<TLine> Lines() {
        std::lock_guard<std::mutex> lock(FLock);
        return FLines;
    }
    void Add(const std::string& Domain, uint8_t Type, const std::string& Alias, int32_t Stamp) {
        TAccountChangeInfo i;
        i.ChangeType = Type;
        i.Alias = Alias;
        i.TimeStamp = Stamp;
        InsertIntoAccountCacheJournal(Domain, {i});
    }

    bool Fail = false;
    int Reads = 0;

private:
    std::mutex FLock;
    std::vector<TLine> FLines;
};

// Installs a fresh journal for the life of the object, then puts back the
// one it found.
class TJournalInstall {
public:
    TJournalInstall() : Journal(std::make_shared<TMemoryJournal>()), Previous(GetAccountChangeJournal()) {
        SetAccountChangeJournal(Journal);
    }
    ~TJournalInstall() { SetAccountChangeJournal(Previous); }
    TJournalInstall(const TJournalInstall&) = delete;
    TJournalInstall& operator=(const TJournalInstall&) = delete;
    std::shared_ptr<TMemoryJournal> Journal;

private:
    std::shared_ptr<TAccountChangeJournal> Previous;
};

// A local DOS date-time.
inline int32_t DosStamp(uint32_t Y, uint32_t Mo, uint32_t D, uint32_t H, uint32_t Mi, uint32_t S) {
    return int32_t(((Y - 1980) << 25) | (Mo << 21) | (D << 16) | (H << 11) | (Mi << 5) | (S / 2));
}

} // namespace corvane::testing
