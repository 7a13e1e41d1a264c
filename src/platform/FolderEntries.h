#pragma once
// Existence of a folder and of one file in it, asked together: the question
// every delivery into a named folder asks (the folder, and its wrapper.dat).
#include <string_view>

namespace corvane {

// Whether Folder exists as a folder, as DirExistsByName answers. When it
// does, File receives whether it holds the file Name, in any letter case,
// as FileExistsByName answers for Folder + "\" + Name; otherwise false.
// One query of the folder answers both when this process remembers the
// folder's names under the stamp that query reads, which it does for a
// folder left unchanged since a case resolution listed it.
bool FolderHoldsFile(std::string_view Folder, std::string_view Name, bool UTF8, bool& File);

} // namespace corvane
