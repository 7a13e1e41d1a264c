# Peer of the contact tests: reads cards (each ended by a line ".") with
# vobject and prints the fields of each, one "NAME=value" line each,
# followed by a line "."; stops at a line "..".
import sys

import vobject

from peer_out import out, types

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
