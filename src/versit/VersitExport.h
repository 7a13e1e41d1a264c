#pragma once
// The export dispatcher: versit text turned into the generic XML form of
// versit ("xml"), into contact XML of ActiveSync or SIF clients ("eas",
// "sif"), or, with an empty format name, the generic XML form turned back
// into versit text.
//
// The generic form has one element per object, named by its type
// ("VCALENDAR", "VEVENT", "VCARD"), holding "PRODID", "VERSION" and "METHOD"
// when set, then one element per content line (text = value, attributes =
// parameters, a repeated parameter's values joined by ","), nested objects
// as nested elements. A Base64 line's text is Base64 and carries
// ENCODING="b". Timed DTSTART, DTEND, DUE and COMPLETED of a calendar's first
// component carry "X-UNIXTIME" (UTC seconds).
//
// Both directions stop at MaxVersitXMLDepth nested objects: deeper ones are
// dropped, so a client's text costs time and stack linear in its size.
// Plain functions without state; safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TXMLObject;

constexpr int32_t MaxVersitXMLDepth = 32;

// FormatWord: a name ("xml", "eas", "sif" or empty), optionally "=" and a
// decimal option mask, then optionally ";" and parameters "name=value"
// separated by ";". Only "filter" is read: a comma list of property names
// the "xml" form leaves out (whole names, any case). Any other name, or a
// text that gives nothing, gives an empty Result. A calendar text asked for
// as "eas" or "sif" gives an empty Result: calendars have no item writer.
void ExportVersitAs(std::string_view VersitText, std::string_view FormatWord, std::string& Result);

// Appends the XML form of Text under Parent. Filter is a comma list as above.
void VersitToXML(TXMLObject& Parent, const std::string& Text, std::string_view Filter, int32_t Depth = 0);

// The versit text of the XML form under Node; the first call passes the
// document root and depth 0.
void XMLToVersit(const TXMLObject& Node, int32_t Depth, std::string& Result);

}  // namespace corvane
