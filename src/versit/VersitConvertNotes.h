#pragma once
// Notes between the vNote model and their XML forms: the ActiveSync notes
// item (or, for clients without a notes folder, a note dressed as an
// all-day event or a task), the SIF "note" and the "File" XML of file and
// document items; plain text wrapped as a note; and the sniffing of what
// kind of XML an imported text is.
//
// Plain functions; the only shared state is the clock that gives "today"
// to notes written as events, which tests may replace. A note passed in
// stays the caller's.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "versit/VersitUnit.h"

namespace corvane {

// The day notes written as events fall on; the platform's date unless a
// test puts its own clock in place (nullptr restores the platform's).
using TVersitTodayFn = TDateTime (*)();
void SetVersitTodayForTesting(TVersitTodayFn Fn);
// The moment that clock gives: the platform's time, or the test's value.
TDateTime VersitNow();

// vNote text of a new note whose body is Text.
void NoteTextToVNote(std::string_view Text, std::string& Result);
// vNote text of the notes XML (first element), merged into Note when given;
// empty when the text has no element.
void NotesXMLToVNote(std::string_view XMLText, bool IsEAS, int32_t Options, std::string& Result,
                     TvNote* Note = nullptr);
// ActiveSync ("ApplicationData") or SIF ("note") XML of Note, indented with
// CR LF.
void VNoteToNotesXML(TvNote& Note, bool IsEAS, int32_t Options, std::string& Result);
// A new note from "File" XML; an empty note when the text has no element.
std::unique_ptr<TvNote> FileNoteXMLToVersit(std::string_view XMLText);
// "File" XML of Note: the body in Base64, or with option 0x80 the note's URL
// as a web-folder reference.
void VersitToFileNoteXML(const TvNote& Note, int32_t Options, std::string& Result);
// The tag of the text's first element, or with NamespaceMode the prefix of
// that element's content ("Notes:", "Cal:" ...); empty when the text is
// empty, does not begin with "<" or has no element. A CDATA opener at the
// start is taken out of XMLText first.
void DetectXMLRootFormat(std::string& XMLText, std::string& Result, bool NamespaceMode);

}  // namespace corvane
