# Peer of the contact tests: reads cards (each ended by a line ".") with
# vobject and prints the fields of each, one "NAME=value" line each,
# followed by a line "."; stops at a line "..".
import sys

import vobject

from peer_out import out, types


def joined(part):
    """A name part vobject reads as a list when it holds commas."""
    return ",".join(part) if isinstance(part, list) else part


lines = []
for line in sys.stdin:
    line = line.rstrip("\r\n")
    if line == "..":
        break
    if line != ".":
        lines.append(line)
        continue
    card = vobject.readOne("\r\n".join(lines) + "\r\n")
    lines = []
    out("VERSION", card.version.value)
    out("FN", card.fn.value if "fn" in card.contents else "")
    if "n" in card.contents:
        n = card.n.value
        out("N", "|".join(joined(p) for p in [n.family, n.given, n.additional, n.prefix, n.suffix]))
    if "org" in card.contents:
        out("ORG", "|".join(card.org.value))
    for key in ("title", "nickname"):
        if key in card.contents:
            out(key.upper(), card.contents[key][0].value)
    if "bday" in card.contents:
        out("BDAY", card.bday.value.replace("-", ""))
    if "categories" in card.contents:
        out("CATEGORIES", ",".join(card.categories.value))
    for tel in card.contents.get("tel", []):
        out("TEL", tel.value + "|" + types(tel))
    for email in card.contents.get("email", []):
        out("EMAIL", email.value)
    for adr in card.contents.get("adr", []):
        a = adr.value
        out("ADR", "|".join([a.box, a.extended, a.street, a.city, a.region, a.code, a.country]) + "|" + types(adr))
    for url in card.contents.get("url", []):
        out("URL", url.value + "|" + types(url))
    if "note" in card.contents:
        out("NOTE", card.note.value)
    print(".")
    sys.stdout.flush()
