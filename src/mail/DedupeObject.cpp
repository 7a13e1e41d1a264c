/*
 * Remembers which addresses a message was already sent to or archived for, as keys of two hash
 * sets. Create fills the sets from text, TestAndMark answers and extends them, and _Export writes
 * them back. The count and both sets share one non-recursive lock, so code holding it must not
 * call another member that takes it.
 */
#include "mail/DedupeObject.h"

#include <exception>
#include <mutex>

#include "lib/AnsiStrings.h"
#include "lib/URLCoding.h"
#include "lib/URLParts.h"

namespace corvane {

namespace {

// The value every key is stored with; shared, never freed by a set.
TObject& Marker() {
    // Allocated once and never deleted, so sets still alive during program exit keep a valid
    // value.
    static TAnsiStringObject& marker = *new TAnsiStringObject("1");
    return marker;
}

void AddItems(std::string_view List, THashObjectCollection& Set) {
    size_t start = 0;
    // "a;;b" adds a at 0, skips the empty item at 2 and adds b at 3; start then becomes 5, past
    // the size of 4, and ends the loop.
    while (start <= List.size()) {
        size_t end = List.find(';', start);
        if (end == std::string_view::npos) end = List.size();
        const std::string_view item = List.substr(start, end - start);
        if (!item.empty()) Set.Add(item, &Marker());
        start = end + 1;
    }
}

} // namespace

TDedupeObject* TDedupeObject::Create(std::string_view Data) {
    auto* d = new TDedupeObject;
    if (Data.empty()) return d;
    // Both names must be present, otherwise the whole text is read as the older plain list.
    if (Data.substr(0, 5) == "sent=" && Data.find("archived=", 5) != std::string_view::npos) {
        AddItems(QueryParameter("sent", Data, '&'), d->FEmailsSent);
        AddItems(QueryParameter("archived", Data, '&'), d->FEmailsArchived);
    } else {
        AddItems(Data, d->FEmailsSent);
    }
    return d;
}

TDedupeObject::~TDedupeObject() {
    FEmailsSent.Clear();
    FEmailsArchived.Clear();
}

void TDedupeObject::Retain() {
    std::lock_guard<std::mutex> g(FCS);
    ++FRefCount;
}

bool TDedupeObject::Release(TDedupeObject*& Ref) {
    TDedupeObject* d = Ref;
    if (!d) return false;
    bool last;
    {
        // Decided under the lock: read after leaving it, a second releaser's
        // decrement could make both holders see 0 and both free the object.
        std::lock_guard<std::mutex> g(d->FCS);
        last = --d->FRefCount == 0;
    }
    if (!last) return false;
    // Deleted only after the guard is gone, since the mutex it unlocks is a member of the object.
    delete d;
    Ref = nullptr;
    return true;
}

int32_t TDedupeObject::RefCount() {
    std::lock_guard<std::mutex> g(FCS);
    return FRefCount;
}

void TDedupeObject::GetAddressList(bool Archived, std::string& List) {
    std::lock_guard<std::mutex> g(FCS);
    List.clear();
    THashObjectCollection& set = Archived ? FEmailsArchived : FEmailsSent;
    const auto lines = set.GetAsList();
    for (int32_t i = 0; i < lines->GetCount(); ++i) {
        if (i) List += ';';
        List += lines->Get(i);
    }
}

void TDedupeObject::_Export(std::string& Text) {
    std::string sent, archived;
    // Each call locks for itself, so an address marked between the two can appear in the archived
    // list only.
    GetAddressList(false, sent);
    GetAddressList(true, archived);
    Text = "sent=" + URLEncode(sent) + "&archived=" + URLEncode(archived);
}

std::string TDedupeObject::_Export() {
    std::string r;
    _Export(r);
    return r;
}

bool TDedupeObject::TestAndMark(std::string_view Address, bool Archived, bool Mark) {
    try {
        // Lookup and insertion share one lock hold, so of two threads marking the same new address
        // just one gets false.
        std::lock_guard<std::mutex> g(FCS);
        THashObjectCollection& set = Archived ? FEmailsArchived : FEmailsSent;
        if (set.Get(Address)) return true;
        if (Mark) set.Add(Address, &Marker());
        return false;
    } catch (const std::exception&) {
        // A failure counts as not recorded: the caller goes on to deliver, at the risk of a
        // duplicate rather than a lost message.
        return false;
    }
}

bool TDedupeObject::AlreadySent(std::string_view Address) { return TestAndMark(Address, false, true); }
bool TDedupeObject::AlreadyArchived(std::string_view Address) { return TestAndMark(Address, true, true); }
bool TDedupeObject::IsSent(std::string_view Address) { return TestAndMark(Address, false, false); }
void TDedupeObject::MarkSent(std::string_view Address) { TestAndMark(Address, false, true); }

} // namespace corvane
