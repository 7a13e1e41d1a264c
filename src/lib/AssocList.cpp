/*
 * Keeps items in insertion order and finds them by a linear search. Both Add overloads end in
 * AddItem, and GetS and SetS both go through GetGet, so with repeated keys they read and write the
 * same first match.
 */
#include "lib/AssocList.h"

#include "platform/Exceptions.h"

namespace corvane {

namespace {
TAssocAnsiStringItem& AsStringItem(TAssocItem* item) {
    // Classes derived from the string item pass too, so their own GetValue and SetValue run.
    auto* s = dynamic_cast<TAssocAnsiStringItem*>(item);
    if (!s) throw EInvalidCast("Invalid class typecast");
    return *s;
}
} // namespace

int32_t TAssocList::AddItem(std::unique_ptr<TAssocItem> Item) {
    FItems.push_back(std::move(Item));
    return Count() - 1;
}

int32_t TAssocList::Add(std::string AKey, std::unique_ptr<TAssocItem> AValue) {
    if (!AValue) throw EAssertionFailed("TAssocList.Add: AValue=nil!");
    AValue->SetKey(std::move(AKey));
    return AddItem(std::move(AValue));
}

int32_t TAssocList::Add(std::string AKey, std::string AValue) {
    return AddItem(std::make_unique<TAssocAnsiStringItem>(std::move(AKey), std::move(AValue)));
}

TAssocItem* TAssocList::GetGet(std::string_view AKey) const {
    // AddItem accepts a null pointer, so the item is tested before its key is read.
    for (const auto& item : FItems)
        if (item && item->Key() == AKey) return item.get();
    return nullptr;
}

std::string TAssocList::GetS(std::string_view AKey) const {
    TAssocItem* item = GetGet(AKey);
    return item ? AsStringItem(item).GetValue() : std::string();
}

void TAssocList::SetS(std::string_view AKey, const std::string& AValue) {
    if (TAssocItem* item = GetGet(AKey))
        AsStringItem(item).SetValue(AValue);
    else
        Add(std::string(AKey), AValue);
}

} // namespace corvane
