#pragma once
// What a run that writes many queue files of one message can tell the
// queue writer (PlaceMessageIntoQueue, GetUniqueFileName in ServerPaths.h)
// to spare it work per file: the message text it already holds, and that a
// unique name can have no letter-case twin.
#include <string>
#include <string_view>

namespace corvane {

// While a scope lives on a thread, PlaceMessageIntoQueue on that thread
// with Source equal to Name writes Text (with the header, in one write)
// instead of reading the file. The caller guarantees Text is what the file
// holds for the copies it hands over; Name's and Text's texts must outlive
// the scope. An inner scope stands for the outer one until it ends.
class TKeptMessageScope {
public:
    TKeptMessageScope(std::string_view Name, const std::string& Text);
    ~TKeptMessageScope();
    TKeptMessageScope(const TKeptMessageScope&) = delete;
    TKeptMessageScope& operator=(const TKeptMessageScope&) = delete;

    const std::string_view Name;
    const std::string& Text;

private:
    const TKeptMessageScope* FOuter;
};

// Inside a TFolderListingScope (Paths.h): FileName, a name of the form
// GetUniqueFileName makes in Folder with Prefix, but ending in Extension
// (the same name with another extension, say), is taken as new, so that
// creating or renaming to it reads no listing of Folder. That holds when no
// letter-case twin of it can be there: its generated part (time, counter,
// process id) and the node suffix have no letters, and no entry of Folder
// had its fixed parts (Prefix, node suffix, Extension) in another letter
// case when the process first made such a name there. Other processes of
// the node make names with their own process id, so none of them can be a
// twin later; another node's process may have the same id, but a suffix
// without letters has no twin. False (nothing taken, the full resolution
// runs) otherwise.
bool TakeUniqueNameAsNew(std::string_view Folder, std::string_view Prefix, std::string_view Extension,
                         std::string_view FileName);

} // namespace corvane
