#pragma once
// Mail addresses in header texts: the bare address of an address text, its
// domain and local part, comments removed, lists of addresses with display
// names split, reformatted and encoded, and one address written with its
// display name. Every routine works on 8-bit texts, keeps no state and is
// safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TAnsiStrings;

// The address of an address text: between the last "<" and the last ">"
// (to the end when no ">" follows), trimmed; without "<" the whole text,
// with DropComments first without "(...)" comments and blanks. A final "."
// goes. Filter keeps only the ASCII letters, digits, the characters
// "!#$%&'*+-./=?@^_`{|}~" and those of AllowedExtra, and at most 255 of
// them. Without Bare the address is put in angle brackets.
void ExtractEmailAddress(std::string_view Text, bool Bare, bool DropComments, bool Filter,
                         std::string_view AllowedExtra, std::string& Result);
std::string ExtractEmailAddress(std::string_view Text, bool Bare = true, bool DropComments = false,
                                bool Filter = false, std::string_view AllowedExtra = {});

// The bare address after its first "@", ASCII lower-cased; empty without "@".
void GetAddressDomain(std::string_view Text, std::string& Result);
std::string GetAddressDomain(std::string_view Text);
// The bare address up to its first "@" (all of it without "@"), case kept.
void GetAddressLocalPart(std::string_view Text, std::string& Result);
std::string GetAddressLocalPart(std::string_view Text);

// Text without its "(...)" comments: each first "(" up to the first ")"
// after it goes; a "(" without ")" goes with the byte after it; a ")"
// before the next "(" stops the removal. RemoveBlanks then removes every
// blank and trims.
void StripAddressComments(std::string_view Text, bool RemoveBlanks, std::string& Result);

// Splits a list at "," and ";" outside double quotes (a quote after a
// backslash does not count); entries that are blank are skipped. For each
// entry, DecodeWords first decodes its RFC 2047 words to UTF-8. An entry
// with "<" has the display name before its last "<" (trimmed) and the
// address from there on; Unquote takes one pair of enclosing quotes off the
// name and resolves its backslash escapes. Without "<" the name is empty
// and the address is the trimmed entry. Normalise replaces the address by
// ExtractEmailAddress in angle brackets. Addresses and Names (either may be
// null) receive one line per entry.
void SplitAddressList(std::string_view Text, TAnsiStrings* Addresses, TAnsiStrings* Names, bool Unquote,
                      bool Normalise, bool DecodeWords);

// Name: the display name of the first entry of Text (SplitAddressList, no
// decoding); Address: the bare address of the whole Text (the last "<...>"
// of a list of several entries).
void GetFirstAddressAndName(std::string_view Text, std::string& Address, std::string& Name, bool Unquote);

// With a Name: the name as a quoted string ("\" and the double quote
// escaped, line breaks and other control bytes as blanks), a blank and the
// address in angle brackets. Without: the address, bare or in angle
// brackets. Control bytes are dropped from the address; an address that is
// not one address (it holds "<", ">", ",", ";" or a double quote inside its
// one pair of angle brackets) gives an empty Result. So neither part can
// start a header field or a second recipient of its own.
void FormatAddressWithName(std::string_view Name, std::string_view Address, bool Bare, std::string& Result);
std::string FormatAddressWithName(std::string_view Name, std::string_view Address, bool Bare = false);

// Every entry as its trimmed display name, a blank and its filtered
// address in angle brackets (just the address when it has no name), joined
// by Separator. A name keeps its text, but control bytes (CR, LF, NUL, ...)
// become blanks, and a name that comes quoted or holds one of
// "()<>[]:;@\," or a double quote is written as one quoted string.
void ReformatAddressList(std::string_view Text, std::string_view Separator, std::string& Result);

// A Text without bytes of 128 or more, without ";" and without control
// bytes comes back as it is.
// Otherwise ReformatAddressList with ", ", each display name that holds
// bytes of 128 or more unquoted, its control bytes made blanks, and written
// as an RFC 2047 word (EncodeHeaderIfNeeded with Encoding and Charset). AllowedExtra widens the
// address filter as in ExtractEmailAddress.
void EncodeAddressList(std::string_view Text, int32_t Encoding, std::string_view Charset,
                       std::string_view AllowedExtra, std::string& Result);

} // namespace corvane
