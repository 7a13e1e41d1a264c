"""Reads a delivery report with Python's email package (policy.default) and
prints what it found, one NAME=value line each, with backslash, CR and LF
escaped by a backslash: the report's own fields, its parts' types, the text
part, each block of the delivery-status part and the returned message's
fields. DEFECTS lists every defect of any part, block or field (empty when
none)."""
import email
import email.policy
import sys


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.write(name + "=" + text + "\n")


def defects_of(msg, where):
    found = [where + type(d).__name__ for d in msg.defects]
    for name, value in msg.items():
        found += [where + name + ":" + type(d).__name__ for d in getattr(value, "defects", ())]
    return found


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = []
    for i, part in enumerate(msg.walk()):
        defects += defects_of(part, "%d:" % i)
    out("DEFECTS", ",".join(defects))
    out("FIELDS", ",".join(msg.keys()))
    out("TYPE", msg.get_content_type())
    out("REPORT_TYPE", msg.get_param("report-type"))
    out("SUBJECT", msg["Subject"])
    to = msg["To"]
    out("TO", ",".join(a.addr_spec for a in to.addresses) if to is not None else "<none>")
    parts = msg.get_payload() if msg.is_multipart() else []
    out("PARTS", ",".join(p.get_content_type() for p in parts))
    for p in parts:
        kind = p.get_content_type()
        if kind == "text/plain":
            out("TEXT", p.get_content())
        elif kind == "message/delivery-status":
            blocks = p.get_payload()
            out("BLOCKS", len(blocks))
            for name in ("Reporting-MTA", "Original-Envelope-ID", "Arrival-Date"):
                value = blocks[0][name] if blocks else None
                out("MESSAGE_" + name.upper(), value if value is not None else "<none>")
            for j, block in enumerate(blocks[1:]):
                for name in ("Original-Recipient", "Final-Recipient", "Action", "Status", "Remote-MTA"):
                    value = block[name]
                    out("R%d_%s" % (j, name.upper()), value if value is not None else "<none>")
        elif kind == "message/rfc822":
            inner = p.get_payload(0)
            out("RETURNED_FIELDS", ",".join(inner.keys()))
            out("RETURNED_SUBJECT", inner["Subject"])
    out("END", "")


main()
