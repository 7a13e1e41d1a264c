#pragma once
// What the converters between versit objects and the item XML of ActiveSync
// and SIF clients share: the option bits, the sensitivity rule, categories,
// contact and calendar date texts, the message body reader with its
// compressed-RTF decoder, and the text clean-up of SIF output.
//
// Plain functions without state; safe on any thread. Nodes passed in are
// the caller's and are only read, or added to where a routine says so.
// The compressed-RTF decoder trusts no header field: it allocates no more
// than its input can expand to and reads and writes only inside its buffers.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/XMLUnit.h"
#include "versit/VersitValues.h"

namespace corvane {

// Bits of the option mask that follows "eas=" or "sif=" in a format word.
inline constexpr int32_t EASOptionException = 0x01;
inline constexpr int32_t EASOptionGAL = 0x02;
inline constexpr int32_t EASOptionMeetingRequest = 0x04;
inline constexpr int32_t EASOptionAirSyncBody = 0x08;
inline constexpr int32_t EASOptionTaskAsEvent = 0x10;
inline constexpr int32_t EASOptionRecipient = 0x20;
inline constexpr int32_t EASOptionExtended = 0x40;
inline constexpr int32_t EASOptionWebFolderFile = 0x80;
inline constexpr int32_t EASOptionNoteAsEvent = 0x100;
inline constexpr int32_t EASOptionNoteAsTask = 0x200;
inline constexpr int32_t EASOptionNoteYearAhead = 0x400;
inline constexpr int32_t EASOptionPrivateReminders = 0x800;
inline constexpr int32_t EASOptionNoParentAttendees = 0x1000;

// The class a sensitivity text names: "2" private, "3" confidential,
// anything else (also empty or not a number) public.
TVersitClass EASSensitivityToClass(std::string_view Text);
// 2 private, 3 confidential, 0 public.
int32_t VersitClassRank(TVersitClass Class_);
// Applies a client's sensitivity to an item that may hold a class already:
// a public sensitivity lowers a private or confidential class, a private or
// confidential one raises a public class, and otherwise the class stays (a
// confidential item stays so when the client says private).
void UpdateEASSensitivity(std::string_view Text, TVersitClass& Class_);
// The rank as text ("0", "2", "3"), or with TwoValue "0" or "2".
std::string EASSensitivityText(TVersitClass Class_, bool TwoValue);

// The first child of Doc that is an element (not the XML declaration);
// none when there is no such child.
const TXMLObject* FirstElement(const TXMLObject& Doc);
// ActiveSync: the texts of all children of the child element Name joined
// by ","; SIF: the text of the child Name. Empty when it is missing.
std::string ReadXMLCategories(const TXMLObject& Node, std::string_view Name, bool IsEAS);
// ActiveSync: an element Name with one "Category" per non-empty trimmed item
// of the comma-separated text; SIF: an element Name holding the text. The
// element is added even for an empty text.
void WriteXMLCategories(TXMLObject& Parent, std::string_view Name, std::string_view Categories,
                        bool IsEAS);

// The "Attachment" children of List: "Type" "1" marks inline data (Base64
// "Value"), anything else a reference kept as written. Appended to Out.
void ReadXMLAttachments(const TXMLObject& List, TvAttachments& Out);
// An "Attachments" element under Parent with one "Attachment" per item,
// the form the reader above takes.
void WriteXMLAttachments(TXMLObject& Parent, const TvAttachments& Attachments);

// A birthday or anniversary. An ActiveSync text (yyyy-mm-ddThh:nn:ss.000Z)
// gives the day nearest to the UTC moment it names, as a local date, so a
// date sent as midnight of the sender's zone keeps its day in every zone
// (a text without "Z" is local time, rounded alike); SIF texts are dates
// (yyyymmdd, dashes ignored). 0 for an empty or unreadable text.
TDateTime ReadEASContactDate(std::string_view Text, bool IsEAS);
// ActiveSync: the local value moved to UTC in the form
// yyyy-mm-ddThh:nn:ss.000Z, empty for 0; SIF: the versit date yyyymmdd.
std::string WriteEASContactDate(bool IsEAS, TDateTime Value);

// yyyy-mm-ddThh:nn:ss.000Z of a value taken as it stands.
std::string FormatEASDateTime(TDateTime Value);
// The date text of a calendar item. ActiveSync: the value made positive;
// with EASForm the form above (moved from local time to UTC when ToUTC,
// empty for 0), else the versit UTC form. SIF: the versit date-time of
// TimeFormat and Zone (a negative value as a date).
std::string WriteEASCalendarDate(bool IsEAS, TvTimeFormat TimeFormat, const TvTimeZone* Zone, bool ToUTC,
                                 bool EASForm, TDateTime Value);
// The versit date-time read with Zone (TimeFormat receives its form). For
// ActiveSync with EASAbsolute the zone-less value made positive and, unless
// KeepLocal, moved back by the local bias: the wall-clock time of the text.
TDateTime ReadEASCalendarDate(std::string_view Text, bool IsEAS, TvTimeFormat* TimeFormat, bool KeepLocal,
                              bool EASAbsolute, const TvTimeZone* Zone);

// The body text of Node: with a "Type" child the "Data" text (compressed
// RTF for type "3"); otherwise the "Body" text, or when that is empty the
// decoded "CompressedRTF" text.
std::string ReadEASBody(const TXMLObject& Node);
// Base64 text of a compressed-RTF stream to plain UTF-8 text; empty for an
// empty text or a stream that is not accepted.
std::string DecodeCompressedRTF(std::string_view Text);
// The RTF bytes of a compressed-RTF stream (16-byte header, then "MELA"
// raw bytes or "LZFu" compressed ones). Empty when the length does not
// agree with the header or the type is unknown; a stream that ends early, or
// that refers to bytes not yet written, gives what was decoded before.
std::string DecompressRTF(std::string_view Data);

// SIF output: "&apos;", "&quot;", "&#13;" and "&#10;" in the text content
// of serialised XML become their characters. Markup (tags and their
// attribute values) is left as it is, so the result stays well-formed.
std::string SIFCleanup(std::string_view Text);

// Doc's text, formatted. A value or attribute that is not UTF-8 (a 3.0 or
// 4.0 card written in a code page) is read as Windows-1252 first, as the
// reader does for older cards, so the XML is well-formed whatever bytes the
// card held and no character is lost.
std::string UTF8DocumentXML(TXMLObject& Doc);

// ---- The ActiveSync time-zone blob ----
// 172 bytes, little-endian, after the platform's zone record: Bias, the
// standard name (32 UTF-16 units), date and bias, then the daylight ones.
// A transition with wYear 0 is a yearly rule (the wDay-th weekday
// wDayOfWeek of wMonth, 5 the last), with wYear set an absolute date.

// Zone from the Base64 blob (a shorter blob is padded with zeros, a longer
// one cut); the machine's zone for an empty text. TZID is "TZID".
void EASTimeZoneToVersit(std::string_view Text, TvTimeZone& Zone);
// The Base64 blob of Zone, without line breaks. A part without a rule is
// written as an absolute date. Names are cut to 32 UTF-16 units, never
// inside a surrogate pair.
void VersitTimeZoneToEAS(const TvTimeZone& Zone, std::string& Text);
// The machine's zone, from the platform's zone record, through the blob.
void GetLocalVersitTimeZone(TvTimeZone& Zone);

}  // namespace corvane
