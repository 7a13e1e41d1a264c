# Peer of the vcard-temp test: reads one wrapped vcard-temp element from
# stdin with slixmpp's stanza and prints its fields, one "NAME=value" line
# each. CLASS is printed as its text: slixmpp models it as an empty child
# element, where we write the class name as text. Only LAT of GEO is
# compared: the longitude element is LNG here and LON in slixmpp.
import sys
import xml.etree.ElementTree as ET

from peer_out import out
from slixmpp.plugins.xep_0054.stanza import VCardTemp

vc = VCardTemp(xml=ET.fromstring(sys.stdin.buffer.read()))

out("FN", vc["FN"])
n = vc["N"]
out("N", "|".join([n["FAMILY"], n["GIVEN"], n["MIDDLE"], n["PREFIX"], n["SUFFIX"]]))
for tel in vc["telephone_numbers"]:
    flags = sorted(f for f in ("HOME", "WORK", "VOICE", "FAX", "PAGER", "CELL", "PREF") if tel[f])
    out("TEL", tel["NUMBER"] + "|" + ",".join(flags))
for email in vc["emails"]:
    out("EMAIL", email["USERID"] + "|" + ("INTERNET" if email["INTERNET"] else ""))
for adr in vc["addresses"]:
    out("ADR", "|".join([adr["POBOX"], adr["EXTADD"], adr["STREET"], adr["LOCALITY"], adr["REGION"],
                         adr["PCODE"], adr["CTRY"]]) + "|" + ("WORK" if adr["WORK"] else ""))
for org in vc["organizations"]:
    out("ORG", org["ORGNAME"] + "|" + org["ORGUNIT"])
for bday in vc["birthdays"]:
    out("BDAY", bday["BDAY"].strftime("%Y-%m-%d") if hasattr(bday["BDAY"], "strftime") else bday["BDAY"])
for cat in vc["categories"]:
    out("CATEGORIES", ",".join(k or "" for k in cat["CATEGORIES"]))
for desc in vc["descriptions"]:
    out("DESC", desc["DESC"])
for geo in vc["geolocations"]:
    out("LAT", geo["LAT"])
for cls in vc.xml.findall("{vcard-temp}CLASS"):
    out("CLASS", cls.text)
print(".")
