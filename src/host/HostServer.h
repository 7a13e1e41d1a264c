#pragma once
// The hosting service's part in the server's stores: it points the process
// at a configuration folder, loads settings.cfg into the live settings
// record, installs the domain table of domains.cfg and makes both account
// caches, so that account lookups, walks and saves run on the real record
// files (or the database provider the settings name).
//
// THostServerWriter is the administration side that makes such a folder
// from nothing: the sample server of the main job, the benchmark's bulk
// server and the tests' servers. It writes settings.cfg and domains.cfg by
// the configuration save, each domain's domain.cfg (a default record,
// scrambled as every reader expects; nothing else in the system writes one)
// and every account by SaveAccount, so the files are those a server keeps.
//
// Both work on the process-wide state (configuration folder, settings
// record, domain table): one thread, at start-up or in a tool. A writer puts
// back the folder, the record and an empty domain table when it goes, so a
// test process can make servers for other processes without keeping them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TDBConnection;
struct TmailStructure;
struct TDomainTableEntry;
struct TUserSetting;

// Reads <configuration folder>settings.cfg into the live record: the
// defaults first, then the stored bytes unscrambled over them, so a shorter
// file of an older version keeps the defaults of the fields it lacks. The
// settings count as loaded only when the file could be read; false, with
// the defaults, otherwise.
bool LoadHostSettings();

// Sets the configuration folder (inside form; a trailing "\" is added),
// loads settings.cfg and domains.cfg, makes both account caches and has
// every groupware connection opened from then on commit to disk before it
// returns (SQLite synchronous=FULL; the runtime opens with it off). It also
// makes the mail library's callout cache with the capacity and expiry of the
// mail settings block (none when the capacity is 0) and reads the system
// content filters (content-system.xml) into their list. A
// missing file leaves the defaults or an empty table: lookups then find
// nothing. When the process has a mail queue folder, the mailing-list
// journals left there restart their distributions (ResumeListJournals).
// Call StopHostServer before starting again.
void StartHostServer(std::string_view ConfigFolder);
// The folder-size cache (and account change journal) gets a database of its
// own: the connection string in the environment variable
// CORVANE_DIRCACHE_DB, else an SQLite file dircache.db in the configuration
// folder; a process that set one before keeps it.
std::string HostDirectoryCacheConnection(std::string_view ConfigFolder);
// Writes the folder-size cache's queues, frees the account caches (and the
// callout cache it made), empties the system content filters and takes the
// connection settings back; the settings and the table stay.
void StopHostServer();
// The connection setting StartHostServer installs (CalendarDB.h), for a
// host that opens groupware connections without starting a server.
void SetGroupwareDurability(TDBConnection& Connection);

class THostServerWriter {
public:
    // Makes ConfigFolder (inside form, created when missing) a server's
    // configuration folder: settings.cfg with the defaults, a server name,
    // the mail root "mail\" below the folder and the groupware super user,
    // and an empty domain table. Raises Exception when settings.cfg cannot
    // be written.
    THostServerWriter(std::string_view ConfigFolder, std::string_view SuperUser, std::string_view SuperPassword);
    // Opens the server of an existing ConfigFolder (its settings.cfg and
    // domains.cfg) to add to it. Raises Exception when settings.cfg cannot
    // be read.
    explicit THostServerWriter(std::string_view ConfigFolder);
    ~THostServerWriter();
    THostServerWriter(const THostServerWriter&) = delete;
    THostServerWriter& operator=(const THostServerWriter&) = delete;

    // Appends Name to the domain table (domains.cfg) and writes its folder
    // and default domain.cfg. Raises Exception when a file cannot be written.
    void AddDomain(std::string_view Name);
    // Saves a new account of kind Attribute (TAliasAttribute) with the
    // ";"-list Aliases in Domain through SaveAccount (users.cfg, the user's
    // mailbox folder, the change notice). False when the save refuses it.
    bool AddAccount(std::string_view Domain, std::string_view Aliases, uint8_t Attribute);
    // The same for a user account with its password (plain) and a
    // TUserState (usNone: it may log in).
    bool AddUser(std::string_view Domain, std::string_view Aliases, std::string_view Password, uint8_t State);
    // Saves Record (a new account, all of its fields as given) in Domain.
    bool AddAccountRecord(std::string_view Domain, const TUserSetting& Record);
    // The live settings record, for changes made before Save.
    TmailStructure& Settings();
    // Writes settings.cfg again (after changes to Settings).
    void Save();

private:
    std::string FSavedConfigPath;
    bool FSavedLoaded = false;
    std::unique_ptr<TmailStructure> FSavedSettings;
    std::vector<TDomainTableEntry> FDomains;
};

} // namespace corvane
