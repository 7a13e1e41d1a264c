#pragma once
// One account's import: open the account through the API, log in as it,
// read its ".vab" address book, turn each contact into an ActiveSync contact
// item, add it to the default Contacts folder, and rename a fully imported
// book to ".vab.done". Console lines go to standard output. Main thread only.
//
// Texts: the account address and the API's answers are in the ANSI code page;
// the book root (durav.conf), book paths and everything read from a book
// (UTF-8 once parsed) are UTF-8, the form of names on disk.
#include <string>

namespace corvane {

class TXMLObject;

// The whole sequence for one account; True when the account succeeded (a
// missing book counts as success). A real import succeeds only when the book
// was renamed to ".vab.done" and the rename flushed; otherwise it prints
// "   Error: Cannot rename file <book>" and fails.
bool MigrateAccount(const std::string& Root, const std::string& Address, bool Dry);
// Reads one book and adds its contacts to the group's default Contacts
// folder. A book that is not one complete XML element is not read at all.
bool ImportAddressBook(const std::string& Group, const std::string& BookPath, bool Dry);
// The contact's own "value" attribute when present (even empty), else the
// "value" of its first "node" child named EMAILADDRESS, else empty; escaped
// as stored in the book.
std::string GetContactAddress(const TXMLObject& Contact);
// The ActiveSync item text of one contact (Format on, no declaration);
// prints a warning line for each unknown property.
std::string BuildContactItem(const TXMLObject& Contact);
// The book file of an account: Root, domain, "\", local part, "\", local part,
// ".vab"; Root is UTF-8, Address ANSI, the result a UTF-8 name.
std::string AddressBookPath(const std::string& Root, const std::string& Address);

// Writes Line and a line end to standard output in the console's code page
// (UTF-8) and tests it for an error. Line is ANSI, or UTF-8 with Utf8.
void WriteLine(const std::string& Line, bool Utf8 = false);

} // namespace corvane
