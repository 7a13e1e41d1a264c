#include "versit/VersitExport.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "lib/Base64.h"
#include "lib/SystemDates.h"
#include "lib/URLParts.h"
#include "lib/XMLText.h"
#include "lib/XMLUnit.h"
#include "platform/CodePage.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvertCalendar.h"
#include "versit/VersitConvertContacts.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitUnit.h"

namespace corvane {

namespace {

// Whole entries of the comma list, any case: "ATTACH" never leaves out
// "X-ATTACH" nor the other way round.
bool IsFiltered(std::string_view Filter, std::string_view Name) {
    size_t P = 0;
    while (P <= Filter.size()) {
        size_t E = Filter.find(',', P);
        if (E == std::string_view::npos) E = Filter.size();
        std::string_view Entry = Filter.substr(P, E - P);
        if (!Entry.empty() && SameText(Trim(Entry), Name)) return true;
        P = E + 1;
    }
    return false;
}

// Versit names are ASCII; a name with other bytes would make an element the
// XML cannot carry, so it is dropped with its line or object.
bool IsASCIIName(std::string_view Name) {
    for (char C : Name)
        if (static_cast<unsigned char>(C) > 127) return false;
    return true;
}

// A parameter name as an attribute name. A name that is not a plain XML
// name ("X-<Q>", "1X", "X-\xC3\xA4Z") is kept rather than dropped with its
// line: each byte that may not stand where it is, and each "_", becomes
// "_xHH_"; ParamNameOfAttribute turns it back. Plain names stay as they are.
std::string AttributeNameOfParam(std::string_view Name) {
    const auto Plain = [&](size_t i) {
        const unsigned char C = static_cast<unsigned char>(Name[i]);
        if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z')) return true;
        return i > 0 && ((C >= '0' && C <= '9') || C == '-' || C == '.');
    };
    bool Escape = false;
    for (size_t i = 0; i < Name.size() && !Escape; ++i)
        Escape = !Plain(i) && !(Name[i] == '_' && Name.substr(i, 2) != "_x");
    if (!Escape) return std::string(Name);
    std::string Out;
    for (size_t i = 0; i < Name.size(); ++i) {
        if (Plain(i)) {
            Out += Name[i];
            continue;
        }
        char Hex[8];
        std::snprintf(Hex, sizeof Hex, "_x%02X_", static_cast<unsigned char>(Name[i]));
        Out += Hex;
    }
    return Out;
}

std::string ParamNameOfAttribute(std::string_view Name) {
    std::string Out;
    const auto HexDigit = [](char C) { return std::isxdigit(static_cast<unsigned char>(C)) != 0; };
    for (size_t i = 0; i < Name.size(); ++i) {
        if (Name.substr(i, 2) == "_x" && i + 4 < Name.size() && HexDigit(Name[i + 2]) && HexDigit(Name[i + 3]) &&
            Name[i + 4] == '_') {
            Out += static_cast<char>(std::stoi(std::string(Name.substr(i + 2, 2)), nullptr, 16));
            i += 4;
            continue;
        }
        Out += Name[i];
    }
    return Out;
}

// A nested object, which the embedded reading keeps as one line named by
// the object. A property whose value merely starts with "BEGIN:" (a note
// quoting a card) stays a property rather than being read as an object.
bool IsNestedObject(const TVersitItem& Item) {
    const std::string_view V = Item.Value;
    if (V.size() < 7 || V.compare(0, 6, "BEGIN:") != 0) return false;
    const std::string_view Type = V.substr(6, V.find_first_of("\r\n") - 6);
    return !Type.empty() && Type == Item.Name;
}

// The text of an element as a line's value. The text holds the separators
// of structured and list values (N, ADR, RRULE, CATEGORIES) as they were
// read, so only backslashes and line breaks are escaped: escaping ";" and ","
// as for plain text would make one component of the whole value.
std::string EscapeLineValue(std::string_view Text) {
    std::string Out;
    Out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        const char C = Text[i];
        if (C == '\\') {
            Out += "\\\\";
        } else if (C == '\r' || C == '\n') {
            if (C == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
            Out += "\\n";
        } else {
            Out += C;
        }
    }
    return Out;
}

// Lines the versit reader takes as the frame of an object: a leaf element
// of that name would end the object early or open one that never ends.
bool IsFrameElement(std::string_view Tag) { return SameText(Tag, "BEGIN") || SameText(Tag, "END"); }

void AddUnixTimeAttributes(TXMLObject& Calendar, const std::string& Text) {
    TvCalendar Cal;
    Cal.SetVersit(Text);
    if (Cal.Objects.empty()) return;
    const TvCalendarObject& Obj = *Cal.Objects.front();
    if (Obj.TimeFormat == tfFloating) return;
    TXMLObject* Element = Calendar.Child(VersitCalendarTypeNames[Obj.Type_]);
    if (!Element) return;
    const std::pair<const char*, TDateTime> Dates[] = {
        {"DTSTART", Obj.DTStart}, {"DTEND", Obj.DTEnd}, {"DUE", Obj.Due}, {"COMPLETED", Obj.Completed}};
    for (const auto& [Name, Value] : Dates) {
        if (Value <= 0) continue;
        if (TXMLObject* Line = Element->Child(Name))
            Line->AddAttribute("X-UNIXTIME", std::to_string(DateTimeToUnixTime(Value)));
    }
}

}  // namespace

void VersitToXML(TXMLObject& Parent, const std::string& Text, std::string_view Filter, int32_t Depth) {
    if (Text.empty() || Depth >= MaxVersitXMLDepth) return;
    TVersitParser Parser;
    Parser.SetVersit(Text, /*Embedded=*/true);
    if (!IsASCIIName(Parser.Data.ObjectType)) return;
    TXMLObject* Object = Parent.AddChild(Parser.Data.ObjectType);
    Object->AddChildIfNotEmpty("PRODID", Parser.Data.ProdID);
    Object->AddChildIfNotEmpty("VERSION", Parser.Data.Version);
    Object->AddChildIfNotEmpty("METHOD", Parser.Data.Method);
    for (const TVersitItem& Item : Parser.Data.Items) {
        if (IsNestedObject(Item)) {
            VersitToXML(*Object, Item.Value, Filter, Depth + 1);
            continue;
        }
        if (!IsASCIIName(Item.Name) || IsFiltered(Filter, Item.Name) || IsFiltered(Filter, GetBarePropertyName(Item)))
            continue;
        std::string Value;
        if (Item.Encoding == veBase64) {
            const std::string B = Base64Encode(Item.Value);
            for (size_t P = 0; P < B.size(); P += 72) {
                if (P) Value += "\r\n";
                Value.append(B, P, 72);
            }
        } else {
            Value = Item.Value;
        }
        TXMLObject* Line = Object->AddChild(Item.Name, Value);
        // The reader keeps no ENCODING parameter; without it the Base64 text
        // would read back as the value itself rather than as its bytes.
        if (Item.Encoding == veBase64) Line->AddAttribute("ENCODING", "b", xetXML, false);
        for (const TVersitAttribute& A : Item.Attributes) {
            // A parameter without a value is vCard 2.1's short form of a type
            // (TEL;HOME;VOICE), which an attribute cannot carry empty: it
            // joins TYPE.
            const std::string Name = A.Value.empty() ? std::string("TYPE") : AttributeNameOfParam(A.Name);
            const std::string& Value = A.Value.empty() ? A.Name : A.Value;
            if (Value.empty()) continue;
            // A parameter named again on the line (TYPE=HOME;TYPE=PREF) adds
            // its value to the first one's as a comma list: an element with
            // two attributes of one name is not well-formed XML.
            if (std::string* Old = Line->GetAttribute(Name)) {
                *Old += ',';
                *Old += EncodeXMLText(Value, xetXML);
            } else {
                Line->AddAttribute(Name, Value, xetXML, false);
            }
        }
    }
    if (SameText(Parser.Data.ObjectType, "VCALENDAR")) AddUnixTimeAttributes(*Object, Text);
}

void XMLToVersit(const TXMLObject& Node, int32_t Depth, std::string& Result) {
    Result.clear();
    ++Depth;
    if (Node.Children.empty() || Depth > MaxVersitXMLDepth) return;
    const TXMLObject& Object = Depth == 1 ? *Node.Children.front() : Node;
    TVersitParser Parser;
    Parser.Data.ObjectType = Object.XMLTagName;
    if (Depth == 1) {
        Parser.Data.ProdID = Object.ChildValue("PRODID");
        Parser.Data.Version = Object.ChildValue("VERSION");
    }
    std::string Nested;
    for (const auto& Child : Object.Children) {
        if (!Child->Children.empty()) {
            XMLToVersit(*Child, Depth, Nested);
            const size_t Colon = Nested.find(':');
            if (Colon != std::string::npos) Parser.AddItem("BEGIN", Trim(std::string_view(Nested).substr(Colon + 1)), vePlain);
            continue;
        }
        if (Depth == 1 && (Child->XMLTagName == "VERSION" || Child->XMLTagName == "PRODID")) continue;
        if (Child->XMLTagName.empty() || IsFrameElement(Child->XMLTagName)) continue;
        TVersitItem& Item = Parser.Data.Items.emplace_back();
        Item.Name = Child->XMLTagName;
        // A Base64 text becomes the line's bytes again; the writer then adds
        // the encoding parameters itself.
        const std::string Encoding = Child->Attribute("ENCODING", xetXML, true);
        const bool Binary = SameText(Encoding, "b") || SameText(Encoding, "base64");
        if (Binary) {
            Item.Value = Base64Decode(Child->Value());
            Item.Encoding = veBase64;
        } else {
            Item.Value = EscapeLineValue(Child->Value());
            Item.Encoding = vePlain;
        }
        for (const auto& A : Child->Attributes)
            if (!Binary || !SameText(A.Item, "ENCODING")) Parser.AddAttribute(Item, ParamNameOfAttribute(A.Item), DecodeXMLEntities(A.Value));
    }
    Result = Parser.GetVersit(true);
}

void ExportVersitAs(std::string_view VersitText, std::string_view FormatWord, std::string& Result) {
    Result.clear();
    const size_t Semi = FormatWord.find(';');
    const std::string Params(Semi == std::string_view::npos ? std::string_view() : FormatWord.substr(Semi + 1));
    const std::string Filter = QueryParameter("filter", Params, ';') + ",";
    std::string Name = LowerCase(FormatWord.substr(0, Semi));
    int32_t Mask = 0;
    if (const size_t Eq = Name.find('='); Eq != std::string::npos) {
        int64_t N = 0;
        for (size_t i = Eq + 1; i < Name.size() && Name[i] >= '0' && Name[i] <= '9' && N < INT32_MAX / 10; ++i)
            N = N * 10 + (Name[i] - '0');
        Mask = static_cast<int32_t>(N);
        Name.resize(Eq);
    }
    const std::string Text(VersitText);
    if (Name == "xml") {
        TXMLObject Root;
        VersitToXML(Root, Text, Filter);
        Root.Sanitize(/*bFix=*/true);
        Result = UTF8DocumentXML(Root);
    } else if (Name == "eas" || Name == "sif") {
        TvCard Card;
        if (!Card.SetVersit(Text)) return;
        // A calendar is written as the item of its first object.
        if (SameText(Card.Data.ObjectType, "VCALENDAR")) {
            TvCalendar Calendar;
            Calendar.SetVersit(Text);
            VCalendarToCalendarXML(Calendar, Name == "eas", Mask, Result);
        } else {
            VCardToContactsXML(Card, Name == "eas", Mask, Result);
        }
        // A card read from bytes that are not UTF-8 keeps them; the XML is
        // written again with such values read as Windows-1252, as the card
        // reader does for older cards.
        if (!IsValidUtf8(Result)) {
            TXMLObject Doc;
            Doc.ParseXML(Result);
            Result = UTF8DocumentXML(Doc);
        }
    } else if (Name.empty()) {
        TXMLObject Root;
        Root.ParseXML(Text);
        XMLToVersit(Root, 0, Result);
    }
}

}  // namespace corvane
