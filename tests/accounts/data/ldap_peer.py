#!/usr/bin/python3
# The reading peer of the directory tests, on python3-ldap. Prints one line
# per entry and value, values as Base64 so any byte survives:
#   dn <base64 of the DN>
#   attr <name> <base64 of the value>
# and "end" last; "error <text>" when the server refused.
#   read URL BINDDN PASSWORD BASE FILTER   entries below BASE, sorted by DN
#   ldif FILE                              the entries of an LDIF file
#   load URL BINDDN PASSWORD FILE          adds the entries of an LDIF file
#   serve                                  runs the commands above, one a
#                                          line of standard input, its
#                                          arguments Base64 apart by tabs,
#                                          until its end
# A test that asks many times serves from one peer: starting Python and
# importing python3-ldap costs more than most reads.
import base64
import sys

import ldap
import ldap.modlist
import ldif


def b64(value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return base64.b64encode(value).decode("ascii")


def show(entries):
    for dn, attrs in entries:
        print("dn", b64(dn))
        for name, values in attrs.items():
            for v in values:
                print("attr", name, b64(v))


def connect(url, who, password):
    conn = ldap.initialize(url)
    conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 10)
    conn.simple_bind_s(who, password)
    return conn


def run(args):
    cmd = args[0]
    try:
        if cmd == "read":
            conn = connect(*args[1:4])
            try:
                found = conn.search_s(args[4], ldap.SCOPE_SUBTREE, args[5])
            except ldap.NO_SUCH_OBJECT:
                found = []
            show(sorted(found, key=lambda e: e[0].lower()))
        elif cmd == "ldif":
            with open(args[1], "rb") as f:
                parser = ldif.LDIFRecordList(f)
                parser.parse()
            show(parser.all_records)
        elif cmd == "load":
            conn = connect(*args[1:4])
            with open(args[4], "rb") as f:
                parser = ldif.LDIFRecordList(f)
                parser.parse()
            for dn, attrs in parser.all_records:
                conn.add_s(dn, ldap.modlist.addModlist(attrs))
        else:
            print("error unknown command", cmd)
    except ldap.LDAPError as e:
        print("error", str(e).replace("\n", " "))
    print("end")
    sys.stdout.flush()


def main():
    if sys.argv[1] != "serve":
        run(sys.argv[1:])
        return
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line:
            run([base64.b64decode(w).decode("utf-8") for w in line.split("\t")])


main()
