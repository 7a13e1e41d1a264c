#pragma once
// Last access of accounts: when each account last sent mail, last received
// mail, last logged in (with the client's address) and last logged in over
// POP3 or IMAP (with that address). Events are gathered in memory, one line
// per account keyed by its primary address, and a background thread stores
// them every five seconds: into useraccess.dat in the account's mailbox
// folder, or, with accounts kept by the database provider (storage mode 2),
// through the provider's user-access exports.
//
// useraccess.dat is one 160-byte record (TUserAccessFileData), little-endian.
// A store reads the record, lays the line's set values over it and writes it
// back: an address field keeps the bytes after its text. The read, merge and
// write of the files run under one named mutex shared by all processes, so
// two processes storing lines of one account never lose each other's values.
// A new file is reported to the folder-size cache with its size, a rewritten
// one with the change of its size.
//
// One process-wide TUserAccess at most; any thread records and reads, the
// flushing thread stores. The object's lock guards the pending lines and the
// storage; a store runs whole under it. Nothing raises to a caller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "accounts/AccountRecord.h"
#include "lib/ThreadTools.h"
#include "platform/DateTime.h"
#include "platform/SyncObjs.h"

namespace corvane {

#pragma pack(push, 1)
struct TUserAccessFileData {
    double LastSent;
    double LastReceived;
    double LastLogin;
    uint8_t LastIP[64];  // length byte, up to 63 characters, then what the bytes held
    double LastPOPIMAPLogin;
    uint8_t LastPOPIMAPIP[64];
};
#pragma pack(pop)
static_assert(sizeof(TUserAccessFileData) == 160);

// The account's last sent, received and login times and last login address.
struct TUserAccessInfo {
    TDateTime LastSent = 0;
    TDateTime LastReceived = 0;
    TDateTime LastLogin = 0;
    std::string LastIP;  // at most 255 characters
};

// Access kinds of SetUserAccess.
enum TUserAccessKind : int32_t { uakSent = 0, uakReceived = 1, uakLogin = 2, uakPOPIMAPLogin = 3 };

// The text of an address field (at most 63 characters of it).
std::string UserAccessFieldText(const uint8_t (&Field)[64]);
// Sets the length byte and the text (cut to 63 characters); the bytes after
// the text keep what they held.
void SetUserAccessField(uint8_t (&Field)[64], std::string_view Text);

class TUserAccess : public TSafeThread {
public:
    // The pending changes of one account; 0 and empty mean "not set".
    class TCacheLine {
    public:
        TCacheLine() = default;
        explicit TCacheLine(const TUserSetting& Account);
        bool IsEverythingSet() const;
        // Fills the line's unset values from Data; set values win.
        void UpdateCacheLine(const TUserAccessFileData& Data);
        // Lays the line's set values over Data (addresses cut to 63
        // characters); the rest of Data stays.
        void UpdateFileData(TUserAccessFileData& Data) const;
        // The storage's data of the account (the file storage: its
        // MailBoxPath).
        void AttachStorageData(std::string Data) { FStorageData = std::move(Data); }
        const std::string& StorageData() const { return FStorageData; }

        int32_t FU_ID = 0;
        TDateTime FLastSent = 0, FLastReceived = 0, FLastLogin = 0, FLastPOPIMAPLogin = 0;
        std::string FLastIP, FLastPOPIMAPIP;

    private:
        std::string FStorageData;
    };
    // Pending lines by the lower-cased primary address.
    using TWriteCache = std::unordered_map<std::string, std::unique_ptr<TCacheLine>>;

    // Where lines are read from and stored to.
    class TStorage {
    public:
        virtual ~TStorage() = default;
        virtual bool GetUserInfo(const TUserSetting& Account, TUserAccessInfo& Info) = 0;
        virtual bool GetIMAPPOPLogin(const TUserSetting& Account, TDateTime& Login, std::string& IP) = 0;
        // Stores every line; the caller empties the cache afterwards.
        virtual void StoreCache(TWriteCache& Cache) = 0;
        virtual std::string CreateStorageData(const TUserSetting&) { return {}; }
        virtual bool LoadUserAccessData(const TUserSetting& Account, TUserAccessFileData& Data) = 0;
        virtual bool SaveUserAccessData(const TUserSetting& Account, const TUserAccessFileData& Data) = 0;
    };
    class TFileSystemStorage;
    class TDBStorage;

    // The instance, made (its thread started) when there is none.
    static TUserAccess* GetInstance();
    // Ends an existing instance, then makes a new one for the current
    // storage mode.
    static TUserAccess* RecreateInstance();
    // Stops the instance (storing what is pending), waits for its thread and
    // frees it.
    static void Finalize();
    static void FlushIfInitialized();
    // Switches an existing instance to the storage of the current mode,
    // storing the pending lines with the old one first.
    static void RecreateStorage();

    void UpdateLastSent(const TUserSetting& Account);
    void UpdateLastReceived(const TUserSetting& Account);
    void UpdateLastLogin(const TUserSetting& Account, std::string_view IP);
    void UpdateLastIMAPPOPLogin(const TUserSetting& Account, std::string_view IP);
    // True when the last POP3 or IMAP login came from exactly IP and lies at
    // most Interval days before now.
    bool WasIMAPPOPLogin(const TUserSetting& Account, std::string_view IP, double Interval);
    // Pending values over stored ones; false when the storage must be asked
    // and fails.
    bool GetUserInfo(const TUserSetting& Account, TUserAccessInfo& Info);

    // Wakes the thread to store now; it goes on storing every five seconds.
    void Flush();
    // Wakes the thread to store once more and end.
    void Stop();
    // Wakes the thread to end at once; pending lines are dropped.
    void Halt();

    // Tests only: the number of passes that stored at least one line, and a
    // wait until it reaches Count (false after TimeoutMs).
    uint32_t StorePasses() const { return FStorePasses.load(); }
    bool WaitForStorePasses(uint32_t Count, uint32_t TimeoutMs);

    explicit TUserAccess(std::unique_ptr<TStorage> Storage);
    ~TUserAccess() override;

protected:
    void Execute() override;

private:
    friend void SetUserAccess(const TUserSetting& Setting, int32_t Kind, std::string_view ClientIP);
    // Runs Use on the instance, made when there is none; the instance
    // cannot end meanwhile.
    template <class F>
    static void UseInstance(F Use);

    enum TField { fSent, fReceived, fLogin, fPOPIMAPLogin };
    void Record(const TUserSetting& Account, TField Field, std::string_view IP);
    void StorePass();

    TCriticalSection CS;
    TWriteCache FWriteCache;
    std::unique_ptr<TStorage> FStorage;
    TEvent FTerminateEvent{false, false};
    std::atomic<bool> FStop{false};  // store once more, then end
    std::atomic<bool> FHalt{false};
    std::atomic<uint32_t> FStorePasses{0};
    TEvent FPassDone{false, false};
};

// Records an access of an account with a MailBoxPath (others are ignored):
// kind 0 a message sent, 1 one received, 2 a login, 3 a POP3 or IMAP login
// (which, with POPBeforeSMTP and POPBeforeSMTPRegister on, also registers
// ClientIP for POP-before-SMTP). Other kinds change nothing.
void SetUserAccess(const TUserSetting& Setting, int32_t Kind, std::string_view ClientIP);

// The path of the account's useraccess.dat; empty without a MailBoxPath.
std::string UserAccessFilePath(const TUserSetting& Account);

// Tests only: the clock of the recorded times and of WasIMAPPOPLogin;
// nullptr restores Now.
void SetUserAccessClockForTesting(TDateTime (*Clock)());
// Tests only: called in a file store between reading the record and writing
// it back; nullptr removes it.
void SetUserAccessMergeHookForTesting(void (*Hook)());

// The unit's shut-down: the instance stores what is pending and ends.
void FiniUserAccessUnit();

} // namespace corvane
