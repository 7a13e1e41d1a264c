# Peer of the vCard tests: reads one card (lines up to a line ".") with
# vobject and prints its fields, one "NAME=value" line each; then prints a
# card vobject writes itself, followed by a line ".".
import sys

import vobject

from peer_out import out, types

lines = []
for line in sys.stdin:
    line = line.rstrip("\r\n")
    if line == ".":
        break
    lines.append(line)
card = vobject.readOne("\r\n".join(lines) + "\r\n")
out("FN", card.fn.value)
n = card.n.value
out("N", "|".join([n.family, n.given, n.additional, n.prefix, n.suffix]))
for tel in card.contents.get("tel", []):
    out("TEL", tel.value + "|" + types(tel))
for email in card.contents.get("email", []):
    out("EMAIL", email.value + "|" + types(email))
for adr in card.contents.get("adr", []):
    a = adr.value
    out("ADR", "|".join([a.box, a.extended, a.street, a.city, a.region, a.code, a.country]) + "|" + types(adr))
for url in card.contents.get("url", []):
    out("URL", url.value + "|" + types(url))
if "org" in card.contents:
    out("ORG", "|".join(card.org.value))
if "note" in card.contents:
    out("NOTE", card.note.value)
if "bday" in card.contents:
    out("BDAY", card.bday.value)
print(".")

own = vobject.vCard()
own.add("fn").value = "Zo\u00eb Example"
own.add("n").value = vobject.vcard.Name(family="Example", given="Zo\u00eb", additional="Q", prefix="Dr.", suffix="III")
tel = own.add("tel")
tel.value = "+1 555 0100"
tel.type_param = "WORK"
email = own.add("email")
email.value = "zoe@example.org"
email.type_param = "INTERNET"
adr = own.add("adr")
adr.value = vobject.vcard.Address(street="1 Main St, Rear", city="Town", code="12345", country="Land")
adr.type_param = "HOME"
own.add("org").value = ["Acme; Sons", "Sales"]
own.add("note").value = "line1\nline2; with, specials\\ " + "long " * 40
sys.stdout.write(own.serialize())
print(".")
sys.stdout.flush()
