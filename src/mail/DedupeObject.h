#pragma once
// The duplicate-delivery record of one message: the addresses it was
// delivered ("sent") or archived for, so that a message that fans out
// through aliases, forwards, lists and the queue reaches each mailbox and
// the archive once. Its text form travels with the message through queue
// files and list journals:
//   "sent=" URLEncode(a;b;...) "&archived=" URLEncode(c;...)
// (keys in the collections' walk order, no trailing ";"); an older form,
// a plain ";" list of sent addresses, is still read.
//
// Reference-counted: Create gives a count of 1; every holder that keeps
// the object beyond a call retains it and gives it back with Release, and
// the holder whose Release brings the count to 0 frees it. Every member
// may be called from any thread; one lock guards the count and both
// address sets. Addresses are compared without regard to case.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/ObjectCollection.h"

namespace corvane {

class TDedupeObject {
public:
    // A new record (count 1) filled from a text form; empty Data gives
    // empty sets. Empty ";" items are skipped.
    static TDedupeObject* Create(std::string_view Data);

    void Retain();
    // Drops one reference; the call that brings the count to 0 frees the
    // object and clears Ref. The count is decided under the lock, so two
    // holders releasing at once never both free it. True when this call
    // freed it.
    static bool Release(TDedupeObject*& Ref);

    // The text form.
    void _Export(std::string& Text);
    std::string _Export();

    // Test-and-record: true when Address is recorded already; otherwise it
    // is recorded and the answer is false. For the archive and for callers
    // whose decision to serve an address cannot fail afterwards.
    bool AlreadySent(std::string_view Address);
    bool AlreadyArchived(std::string_view Address);

    // Test only: whether Address is recorded as sent. A delivery asks this
    // first and records the address with MarkSent once the delivery or
    // its queueing succeeded, so a failed attempt leaves nothing behind
    // and its retry serves the address.
    bool IsSent(std::string_view Address);
    void MarkSent(std::string_view Address);

    int32_t RefCount();

    TDedupeObject(const TDedupeObject&) = delete;
    TDedupeObject& operator=(const TDedupeObject&) = delete;

private:
    TDedupeObject() = default;
    ~TDedupeObject();

    bool TestAndMark(std::string_view Address, bool Archived, bool Mark);
    void GetAddressList(bool Archived, std::string& List);

    int32_t FRefCount = 1;
    THashObjectCollection FEmailsSent;
    THashObjectCollection FEmailsArchived;
    std::mutex FCS;  // never entered twice by one thread
};

} // namespace corvane
