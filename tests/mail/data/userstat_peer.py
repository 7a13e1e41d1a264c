"""Reads a userstat.dat file with Python's struct module and prints one line
per 32-byte record: the date it stands for (yyyy-mm-dd) and the six
counters, blank-separated; "PARTIAL" when the file's length is no multiple
of 32."""
import datetime
import struct
import sys

RECORD = struct.Struct("<d6i")


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if len(data) % RECORD.size:
        print("PARTIAL")
    for offset in range(0, len(data) - RECORD.size + 1, RECORD.size):
        day, *counters = RECORD.unpack_from(data, offset)
        date = datetime.date(1899, 12, 30) + datetime.timedelta(days=day)
        if day != int(day):
            date = "FRACTION"
        print(date, *counters)


main()
