#pragma once
// The shared settings that the server reads by role but that have no place
// in the settings record (settings.cfg keeps its layout byte for byte).
// They live in this one process-wide block, filled with their defaults, set
// by the host and by tests, and never stored. Each subsystem reads them here
// and nowhere else.
//
// Readers take fields without a lock, as with the settings record: the host
// sets them before worker threads start and changes single fields later.
#include <cstdint>

namespace corvane {

struct TSharedSettings {
    // Groupware: deleted items go to the trash folder instead of being
    // removed for good. Off by default.
    uint8_t GroupwareRecovery = 0;
    // Groupware: the contact import replaces every byte of its text that
    // does not start well-formed UTF-8 by a blank (control bytes stay).
    // Off by default.
    uint8_t GWSanitizeImportSetting = 0;
    // The server-wide spam-folder switch: spam goes to the accounts' spam
    // folders (with anti-spam on). Off by default.
    uint8_t SpamFolderEnabled = 0;
    // Whether an account whose spam-folder mode is the default uses its
    // spam folder. Off by default.
    uint8_t SpamFolderDefault = 0;
    // The archive-folder switch: with archiving on, each account sees its
    // archive as the read-only IMAP folder "Archive". Off by default.
    uint8_t ArchiveIMAPFolder = 0;
    // Groupware: a resource's default event folder keeps its name when the
    // resource is saved under another name. Off by default.
    uint8_t SkipResourceFolderRename = 0;
    // Groupware: attachment folders lie in the owners' mailboxes, counted in
    // their sizes. On by default.
    uint8_t AttachmentsInMailbox = 1;
    // Groupware: a contact picture larger than this many bytes is stored as
    // its thumbnail. 131072 by default.
    int32_t PictureThumbnailLimit = 131072;
};

// The live block; its fields hold their defaults until the host sets them.
TSharedSettings& SharedSettings();

} // namespace corvane
