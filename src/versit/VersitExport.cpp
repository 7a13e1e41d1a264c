#include "versit/VersitExport.h"

#include <memory>

#include "lib/Base64.h"
#include "lib/SystemDates.h"
#include "lib/URLParts.h"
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
        if (Item.Value.size() >= 7 && Item.Value.compare(0, 6, "BEGIN:") == 0) {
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
        for (const TVersitAttribute& A : Item.Attributes)
            if (IsASCIIName(A.Name)) Line->AddAttribute(A.Name, A.Value, xetXML, false);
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
        if (Child->XMLTagName.empty()) continue;
        TVersitItem& Item = Parser.Data.Items.emplace_back();
        Item.Name = Child->XMLTagName;
        Item.Value = Child->Value();
        for (const auto& A : Child->Attributes)
            Parser.AddAttribute(Item, A.Item, DecodeXMLEntities(A.Value));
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
