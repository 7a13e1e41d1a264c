#pragma once
// Ordered key/value lists. Keys may repeat: Add never looks for an existing
// key, lookups see the first item with a key (exact, case-sensitive match).
// A TAssocList is itself an item, so lists nest. A list owns its items and
// frees them with itself. Not thread-safe.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace corvane {

class TAssocItem : public TObject {
public:
    TAssocItem() = default;
    explicit TAssocItem(std::string AKey) : FKey(std::move(AKey)) {}
    const std::string& Key() const { return FKey; }
    void SetKey(std::string AKey) { FKey = std::move(AKey); }

protected:
    std::string FKey;
};

class TAssocAnsiStringItem : public TAssocItem {
public:
    TAssocAnsiStringItem(std::string AKey, std::string AValue)
        : TAssocItem(std::move(AKey)), FValue(std::move(AValue)) {}
    virtual std::string GetValue() const { return FValue; }
    virtual void SetValue(const std::string& AValue) { FValue = AValue; }
    std::string Value() const { return GetValue(); }

protected:
    std::string FValue;
};

class TAssocList : public TAssocItem {
public:
    using TItems = std::vector<std::unique_ptr<TAssocItem>>;

    TAssocList() = default;
    explicit TAssocList(std::string AKey) : TAssocItem(std::move(AKey)) {}
    TAssocList(const TAssocList&) = delete;
    TAssocList& operator=(const TAssocList&) = delete;

    // Frees every item.
    void Clear() { FItems.clear(); }
    // Appends an item (keeping its key); returns its index.
    int32_t AddItem(std::unique_ptr<TAssocItem> Item);
    // Sets the item's key to AKey and appends it; returns its index. A null
    // item raises EAssertionFailed("TAssocList.Add: AValue=nil!").
    int32_t Add(std::string AKey, std::unique_ptr<TAssocItem> AValue);
    // Appends a new string item; returns its index.
    int32_t Add(std::string AKey, std::string AValue);
    // The first item with that key (still owned by the list), or null.
    TAssocItem* GetGet(std::string_view AKey) const;
    bool IsMember(std::string_view AKey) const { return GetGet(AKey) != nullptr; }
    // The value of the first item with that key; empty when there is none.
    // Raises EInvalidCast when that item is not a string item.
    std::string GetS(std::string_view AKey) const;
    // Replaces the value of the first item with that key (through its
    // SetValue), or appends a string item. Raises EInvalidCast as GetS.
    void SetS(std::string_view AKey, const std::string& AValue);

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TItems& Items() { return FItems; }
    const TItems& Items() const { return FItems; }

private:
    TItems FItems;
};

} // namespace corvane
