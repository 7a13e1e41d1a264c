#!/usr/bin/python3
# An external filter program: writes its arguments after the first, each
# followed by a line feed, to the file named first, and exits with the
# number given second.
import sys

with open(sys.argv[1], "w") as out:
    out.write("".join(a + "\n" for a in sys.argv[2:]))
sys.exit(int(sys.argv[2]))
