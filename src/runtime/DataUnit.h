#pragma once
// The internal packer: packs one file, the files matching a mask or a folder
// tree into an archive, unpacks an archive into a folder and lists an
// archive's entries. Two kinds: ZIP (records in DataUnitZip.h) and the own
// "ILDS" container (header, then entries of name, 17-byte info, packed
// length and a zlib stream, enciphered with CAST-256 when a password is
// given). Only version 3 of the own container is written; versions 0 to 2
// and a headerless container are read.
//
// Entry names are UTF-8 with "\" separators. Unpacking never writes outside
// the destination folder: a name that climbs out (".."), an absolute name or
// a target reached through a symbolic link is refused like a failed write.
// Own-container entries and ZIP entries up to 50,000,000 bytes are held
// whole in memory; larger ZIP entries are streamed.
//
// Failures are logged through the error-log hook (WriteErrorLog) with the
// "Internal packer: " texts and reported by results; nothing raises.
// Ownership and threads: no state between calls; two runs on one archive at
// once are not guarded (callers use distinct archive files).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/DataUnitZip.h"

namespace corvane {

class TAnsiStrings;
class TCipher;

#pragma pack(push, 1)
// The own container's header record, and the kind of an open archive.
struct TArchiveHeader {
    uint8_t OwnFormat;     // 1 own container, 0 ZIP
    uint32_t Version;
    int32_t CreationTime;  // local DOS date-time
};
static_assert(sizeof(TArchiveHeader) == 9);
#pragma pack(pop)

constexpr uint32_t ArchiveVersion = 3;

// Called before each entry is considered for unpacking.
using TUnpackEntryEvent =
    std::function<void(const std::string& DestFolder, const TArchiveEntry& Entry, const std::string& Target)>;

// Packs SourcePath (a folder, a file, or a folder followed by a "*"/"?"
// mask) into ArchiveName; links below it, to files or folders, are never
// followed nor packed. True when the archive could be opened and the walk
// ran to its end, also when single files failed (logged, reported through
// OnFile). False for empty names, an archive that cannot be opened, an
// existing own container of another version, or an error during the walk.
bool PackToArchive(std::string_view ArchiveName, std::string_view SourcePath, bool Append,
                   std::string_view NamePrefix, std::string_view ExcludeMasks, bool Recurse, int32_t MaxFileSize,
                   int32_t AgeDays, bool DeleteAfter, std::string_view Password, bool OwnFormat,
                   TZCompressionLevel Level, bool IncludeHidden, const TPackerFileEvent& OnFile, int32_t UserValue,
                   bool NamesAreUTF8, std::string_view Comment, std::string_view StoredName);

// Packs each file of Files (its path, then its name inside the archive)
// into a new ZIP archive ArchiveName, in the order given, replacing what
// the file held. Unlike a packed folder or mask, each file is taken by its
// exact name, whatever characters it holds. True only when the archive was
// written whole with every file in it.
bool PackFilesToZip(std::string_view ArchiveName, const std::vector<std::pair<std::string, std::string>>& Files,
                    TZCompressionLevel Level);

// Unpacks into DestFolder (created when missing). Code: 0 no stop, 1 an
// encrypted entry and no password, 2 an own-container entry failed its check,
// 3 a ZIP entry failed or reading failed. True when Code stays 0; False with
// Code 0 for empty names, a folder that cannot be made (OnFile gets it as a
// failure) or an archive that cannot be opened.
bool UnpackArchive(std::string_view ArchiveName, std::string_view DestFolder, int32_t& Code, bool OverwriteAll,
                   std::string_view KeepMasks, std::string_view IncludeMasks, std::string_view Password,
                   bool NamesAreUTF8, const TPackerFileEvent& OnFile, int32_t UserValue,
                   const TUnpackEntryEvent& OnEntry);

// Appends "name;packed length;DOS date-time;size;flags;encrypted" per entry
// to List, folder entries left out; lines in the system code page unless
// NamesAreUTF8. False when List is null or the archive cannot be opened;
// damaged data ends the list early with True.
bool LoadArchiveEntries(std::string_view ArchiveName, TAnsiStrings* List, bool NamesAreUTF8);

// ---- Inner operations ----

// Decides the kind of an open archive and positions it at its first entry
// (see the unit's description of the kinds). Comment, when given, receives
// a ZIP's comment. An unknown file is a headerless own container when
// AtStartWhenUnknown, else a ZIP positioned at its end. File errors raise.
void ReadArchiveHeader(TArchiveHeader& Header, TFile& Archive, std::string_view ArchiveName, std::string* Comment,
                       bool AtStartWhenUnknown);
void WriteArchiveHeader(const TArchiveHeader& Header, TFile& Archive);
// The next entry, positioned at its data. An own container ends quietly at a
// truncated entry; a ZIP's read errors raise. True when an entry was read,
// also one with an empty name (the walks skip it with a log line rather
// than losing every entry after it).
bool ReadArchiveEntry(const TArchiveHeader& Header, TFile& Archive, TArchiveEntry& Entry);

// Encodes (CRC, deflate, cipher) or decodes an entry held in memory; Cipher
// is the run's CAST-256 object, made on first use. Decoding is True when the
// data deciphered, inflated and matched its CRC (own containers before
// version 3 carry no CRC).
bool TransformEntryData(bool Encode, std::string_view Password, const TArchiveHeader& Header,
                        TZCompressionLevel Level, std::unique_ptr<TCipher>& Cipher, std::string& Data,
                        TArchiveEntryInfo& Info);

// True when an entry name stays inside the folder it is unpacked to: not
// empty, not starting with "\" or "/", no ":" (a drive) and no ".."
// component, with "\" and "/" both read as separators.
bool IsContainedEntryName(std::string_view Name);

// True when Name (lower case) matches one of Masks (lower case).
bool MatchesAnyMask(std::string_view Name, const std::vector<std::string>& Masks);

} // namespace corvane
