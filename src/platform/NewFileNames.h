#pragma once
// Names an operation makes that need no letter-case resolution.
//
// A file created under a new name must not become a letter-case twin of an
// existing one, so its resolution (see Paths.h) reads the folder's listing.
// A caller that knows no other case of a name can be there (it made the
// name so) says so here, inside a TFolderListingScope, and every later
// resolution of that name in the scope costs no listing and no query. The
// knowledge lives with the scope and the thread, as the scope's listings do.
#include <string_view>

namespace corvane {

// Whether a TFolderListingScope lives on this thread.
bool FolderListingScopeActive();

// Inside a TFolderListingScope: Name (an inside path) has no other letter
// case on the disk, now or later in the scope, so it resolves to itself as
// written. Taken only when its folder exists as written (one query, once
// per folder and scope; that folder then resolves to itself as well). False
// when not taken: outside a scope, or the folder is not there as written.
bool TakeAsNewName(std::string_view Name, bool Utf8);

// Inside a TFolderListingScope: OsPath was just found there as written. A
// listing of its folder read earlier in the scope, before another process
// made the name, learns it, so a later case variant reaches this file
// instead of becoming its twin. Nothing outside a scope or for a folder the
// scope has not read (a later read sees the name).
void NoteFoundAsWritten(std::string_view OsPath);

} // namespace corvane
