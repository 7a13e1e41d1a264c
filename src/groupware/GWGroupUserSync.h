#pragma once
// One directory member while the global address list is synchronised: what
// the directory says of the member, its own card, and which parts of the
// stored contact must change. Owns MyCard; a plain object of one thread.
#include <memory>
#include <string>

#include "accounts/AccountRecord.h"
#include "platform/SysUtils.h"

namespace corvane {

class TvCard;

class TGroupUserSync : public TObject {
public:
    TGroupUserSync() = default;
    ~TGroupUserSync() override;
    TGroupUserSync(const TGroupUserSync&) = delete;
    TGroupUserSync& operator=(const TGroupUserSync&) = delete;

    std::string Email;
    std::string Name;
    ShortString255 sn{};
    ShortString255 given{};
    std::string ID;
    std::string UID;
    TAliasAttribute Attr = aaUser;
    std::string vCard;
    std::unique_ptr<TvCard> MyCard;
    bool Marked = false;
    bool CategoryUpdate = false;
    bool NameUpdate = false;
    bool MyCardUpdate = false;
    bool Update = false;
    bool Remote = false;
    bool Group = false;
};

} // namespace corvane
