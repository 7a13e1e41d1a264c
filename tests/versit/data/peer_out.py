# What the peer scripts print: one "NAME=value" line a field, the value with
# backslashes, CRs and line feeds escaped (read back by tests/support/PeerText.h).


def out(key, value):
    text = ("" if value is None else str(value)).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    print(key + "=" + text)


def types(prop):
    """The TYPE parameters of a vobject property, upper case, sorted, joined by ","."""
    return ",".join(sorted(t.upper() for t in prop.params.get("TYPE", [])))
