#include "migration/AddressBook.h"

#include <cstdio>
#include <string_view>

#include "lib/CharsetUnit.h"
#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "lib/XMLUnit.h"
#include "migration/ApiBridge.h"
#include "platform/CodePage.h"

namespace corvane {

namespace {

// Views, so a name is compared by length first, without a strlen or a
// memcmp for each entry it is not.
struct TPropertyMap {
    std::string_view Property;
    std::string_view Element;
};
constexpr TPropertyMap PropertyMap[] = {
    {"ADDRESS1", "Contacts:HomeAddressStreet"},
    {"ADDRESS2", "Contacts:BusinessAddressStreet"},
    {"CELLPHONENUMBER", "Contacts:MobileTelephoneNumber"},
    {"EMAILADDRESS", "Contacts:Email1Address"},
    {"FAXNUMBER", "Contacts:HomeFaxNumber"},
    {"NAME", "Contacts:FileAs"},
    {"NOTES", "Contacts:Body"},
    {"PAGERNUMBER", "Contacts:PagerNumber"},
    {"PHONENUMBER", "Contacts:HomeTelephoneNumber"},
    {"WEBADDRESS", "Contacts:WebPage"},
    {"WORKPHONENUMBER", "Contacts:BusinessTelephoneNumber"},
};

// The one book element of a parsed book, or nullptr when the text did not
// end with every element closed, holds anything but one element beside its
// declaration, or declares an encoding the converter does not know (its
// text would be stored mangled).
const TXMLObject* BookElement(const TXMLObject& doc) {
    if (!doc.Complete()) return nullptr;
    const TXMLObject* book = nullptr;
    for (const auto& node : doc.Children) {
        if (node->XMLType == xtXMLDeclaration) {
            const std::string encoding = LowerCase(node->Attribute("encoding"));
            if (!encoding.empty() && encoding != "utf-8" && !IsCharsetKnown(encoding)) return nullptr;
            continue;
        }
        if (book || node->XMLTagName.empty()) return nullptr;
        book = node.get();
    }
    return book;
}

} // namespace

void WriteLine(const std::string& Line, bool Utf8) {
    const std::string text = Utf8 ? Line : AnsiToUtf8(Line);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (std::ferror(stdout)) std::clearerr(stdout);
}

std::string AddressBookPath(const std::string& Root, const std::string& Address) {
    std::string local = GetToken(Address, 0, '@');
    std::string domain = GetToken(Address, 1, '@');
    const std::string name = AnsiToUtf8(local);
    return Root + AnsiToUtf8(domain) + "\\" + name + "\\" + name + ".vab";
}

std::string GetContactAddress(const TXMLObject& Contact) {
    if (const std::string* own = Contact.GetAttribute("value")) return *own;
    if (const TXMLObject* node = Contact.Child("node", "@name=\"EMAILADDRESS\""))
        if (const std::string* v = node->GetAttribute("value")) return *v;
    return std::string();
}

namespace {

// The item element's start without its end: the template's attributes, as
// the XML writer puts them.
constexpr std::string_view ItemHead =
    "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
    "xmlns:AirSyncBase=\"urn:AirSyncBase\"";

// One child element of the item on its line, as the XML writer formats it:
// a value escaped for XML, and an empty element for an empty value.
void AppendItemChild(std::string& Item, std::string_view Tag, std::string_view Value) {
    Item += Item.size() == ItemHead.size() ? ">\r\n  <" : "  <";
    Item += Tag;
    // Escaped, a value is empty only when it was.
    if (Value.empty()) {
        Item += "/>\r\n";
        return;
    }
    Item += '>';
    AppendXMLText(Item, Value, xetXML);
    Item += "</";
    Item += Tag;
    Item += ">\r\n";
}

// A property element (name and value) named "node" with the name "NAME",
// matched by tag as Child matches. A NAME node without a value is no
// property and adds no "Contacts:FileAs" of its own, so it must not take
// the address's place either.
bool HasNameProperty(const TXMLObject& Contact) {
    for (const auto& child : Contact.Children) {
        std::string_view tag = child->XMLTagName;
        if (tag != "node") {
            const size_t colon = tag.find(':');
            if (colon == std::string_view::npos || tag.substr(colon + 1) != "node") continue;
        }
        const std::string* name = child->GetAttribute("name");
        if (name && *name == "NAME" && child->GetAttribute("value")) return true;
    }
    return false;
}

} // namespace

// The text is written straight, as the element tree of the template with
// these children would write itself, without building the tree.
std::string BuildContactItem(const TXMLObject& Contact) {
    std::string item(ItemHead);
    item.reserve(512);
    if (!HasNameProperty(Contact))
        AppendItemChild(item, "Contacts:FileAs", DecodeXMLText(GetContactAddress(Contact)));
    for (const auto& child : Contact.Children) {
        const std::string* name = child->GetAttribute("name");
        if (!name) continue;
        const std::string* raw = child->GetAttribute("value");
        if (!raw) continue;
        // Most values hold no entity: they are read in place, not copied.
        std::string decoded;
        const bool entities = raw->find('&') != std::string::npos;
        if (entities) decoded = DecodeXMLText(*raw, xetXML);
        const std::string_view value = entities ? std::string_view(decoded) : std::string_view(*raw);
        const std::string_view property = *name;
        if (property == "CITYSTATEZIP") {
            AppendItemChild(item, "Contacts:HomeAddressCity", GetToken(value, 0, ','));
            AppendItemChild(item, "Contacts:HomeAddressState", GetToken(value, 1, ','));
            AppendItemChild(item, "Contacts:HomeAddressPostalCode", GetToken(value, 2, ','));
            continue;
        }
        bool mapped = false;
        for (const auto& m : PropertyMap) {
            if (property != m.Property) continue;
            AppendItemChild(item, m.Element, value);
            mapped = true;
            break;
        }
        if (!mapped && property != "ITEMID") WriteLine("      WARNING: Unknown attribute " + *name, true);
    }
    item += item.size() == ItemHead.size() ? "/>\r\n" : "</ApplicationData>\r\n";
    return item;
}

bool ImportAddressBook(const std::string& Group, const std::string& BookPath, bool Dry) {
    std::string folder;
    if (!OpenGroupwareFolder(Group, FolderTypeContacts, folder)) {
        WriteLine("   Error: Cannot open gw contact folder");
        return false;
    }
    TXMLObject doc;
    // A book cut short (an element left open) would import only its first
    // contacts and then be renamed as done: it counts as unreadable.
    const TXMLObject* book = doc.ParseXMLFile(BookPath, true, true) ? BookElement(doc) : nullptr;
    if (!book) {
        WriteLine("   Error: Cannot parse file " + BookPath, true);
        return false;
    }
    bool result = true;
    const auto& gw = ServerApi().Groupware;
    for (const auto& contact : book->Children) {
        if (contact->XMLTagName.empty()) continue;  // text between contacts is no contact
        WriteLine("      - " + GetContactAddress(*contact), true);
        std::string item = BuildContactItem(*contact);
        if (Dry) continue;
        if (CallServerApi(gw, "FunctionCall", "addvcard", folder, item, "", "EAS;VERIFY").empty()) {
            WriteLine("      Error: Cannot add contact " + contact->Attribute("value", xetNone), true);
            result = false;
        }
    }
    return result;
}

bool MigrateAccount(const std::string& Root, const std::string& Address, bool Dry) {
    WriteLine("Migrating account " + Address + ":");
    const std::string book = AddressBookPath(Root, Address);
    if (!FileExistsByName(book, true)) {
        WriteLine("   Warning: VAB file " + book + " does not exists", true);
        return true;
    }
    bool success = false;
    try {
        success = LowerCase(CallServerApi(ServerApi().AccountObject, "Open", Address)) == "true";
    } catch (...) {
        success = false;
    }
    std::string session, group;
    if (success) success = LoginAsUser(Address, session, group, false);
    if (success) success = ImportAddressBook(group, book, Dry);
    // An account is done only once its book carries the ".done" name on the
    // disk: a rename that fails would leave the book to be imported again
    // while the run reported success.
    if (success && !Dry && !MoveFileFlush(book, book + ".done", true)) {
        WriteLine("   Error: Cannot rename file " + book, true);
        success = false;
    }
    try {
        CallServerApi(ServerApi().Groupware, "FunctionCall", "LogoutUser", session);
    } catch (...) {
    }
    return success;
}

} // namespace corvane
