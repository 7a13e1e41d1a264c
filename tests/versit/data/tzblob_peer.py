# Builds the 172-byte ActiveSync time-zone blob of each zone named on the
# command line from the zone data alone (zoneinfo), field by field: Bias,
# StandardName, StandardDate, StandardBias, DaylightName, DaylightDate,
# DaylightBias, little-endian. Prints per zone "BLOB=<base64>" and then
# "AT=<y> <m> <d> <offset minutes>" for noon on the 1st, 10th and 20th of
# every month of 2025 to 2034, and "." after each zone.
import base64
import calendar
import datetime
import struct
import sys
import zoneinfo

UTC = datetime.timezone.utc


def transitions(zone, year):
    found = []
    t = datetime.datetime(year, 1, 1, tzinfo=UTC)
    prev = t.astimezone(zone).utcoffset()
    while t.year == year:
        n = t + datetime.timedelta(minutes=30)
        o = n.astimezone(zone).utcoffset()
        if o != prev:
            found.append((n, prev, n.astimezone(zone).dst() != datetime.timedelta(0)))
            prev = o
        t = n
    return found


def system_time(moment, old_offset):
    wall = (moment + old_offset).replace(tzinfo=None)
    days = calendar.monthrange(wall.year, wall.month)[1]
    week = 5 if wall.day + 7 > days else (wall.day - 1) // 7 + 1
    return (0, wall.month, (wall.weekday() + 1) % 7, week, wall.hour, wall.minute, 0, 0)


def name(text):
    return text.encode("utf-16-le")[:64].ljust(64, b"\0")


def minutes(delta):
    return int(delta.total_seconds() // 60)


def blob(zone_name):
    zone = zoneinfo.ZoneInfo(zone_name)
    found = transitions(zone, 2025)
    std_date = dst_date = (0,) * 8
    winter = datetime.datetime(2025, 1, 15, 12, tzinfo=zone)
    summer = datetime.datetime(2025, 7, 15, 12, tzinfo=zone)
    std_at, dst_at = (winter, summer) if winter.dst() == datetime.timedelta(0) else (summer, winter)
    std_offset = minutes(std_at.utcoffset())
    dst_name = ""
    dst_bias = 0
    for moment, old, to_daylight in found:
        if to_daylight:
            dst_date = system_time(moment, old)
        else:
            std_date = system_time(moment, old)
    if found:
        dst_name = dst_at.tzname()
        dst_bias = -(minutes(dst_at.utcoffset()) - std_offset)
    return struct.pack("<i64s8Hi64s8Hi", -std_offset, name(std_at.tzname()), *std_date, 0, name(dst_name),
                       *dst_date, dst_bias)


for zone_name in sys.argv[1:]:
    data = blob(zone_name)
    assert len(data) == 172
    print("BLOB=" + base64.b64encode(data).decode())
    zone = zoneinfo.ZoneInfo(zone_name)
    for year in range(2025, 2035):
        for month in range(1, 13):
            for day in (1, 10, 20):
                at = datetime.datetime(year, month, day, 12, tzinfo=zone)
                print("AT=%d %d %d %d" % (year, month, day, minutes(at.utcoffset())))
    print(".")
sys.stdout.flush()
