# Reads calendars with python-icalendar: each calendar arrives on standard
# input as its lines, then a line "."; for every component but zones and
# alarms it prints "UID=", "START=" (seconds since 1970 in UTC, "D" in front
# for a date), "END=" (DTEND or DUE), "RID=", "RULE=", one "EX=" per
# exception date, one "ATT=" per attendee (address|CN|ROLE|RSVP|PARTSTAT),
# one "TRIG=" per alarm (seconds and RELATED, or "at " and the moment), one
# "FB=" per period (start/end/FBTYPE) and "NEXT"; then "." after the
# calendar.
import calendar
import datetime
import sys

import icalendar


def seconds(value):
    if isinstance(value, datetime.datetime):
        return str(int(value.timestamp()))
    return "D" + str(calendar.timegm(value.timetuple()))


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def show(comp):
    print("UID=" + str(comp.get("uid", "")))
    if comp.get("dtstart") is not None:
        print("START=" + seconds(comp.get("dtstart").dt))
    end = comp.get("due") if comp.get("due") is not None else comp.get("dtend")
    if end is not None:
        print("END=" + seconds(end.dt).lstrip("D"))
    if comp.get("recurrence-id") is not None:
        print("RID=" + seconds(comp.get("recurrence-id").dt))
    if comp.get("rrule") is not None:
        print("RULE=" + comp.get("rrule").to_ical().decode())
    for line in as_list(comp.get("exdate")):
        for d in line.dts:
            print("EX=" + seconds(d.dt))
    for a in as_list(comp.get("attendee")):
        p = a.params
        print("ATT=" + "|".join([str(a), p.get("CN", ""), p.get("ROLE", ""), p.get("RSVP", ""), p.get("PARTSTAT", "")]))
    for alarm in comp.subcomponents:
        if alarm.name != "VALARM" or alarm.get("trigger") is None:
            continue
        trig = alarm.get("trigger")
        if isinstance(trig.dt, datetime.timedelta):
            print("TRIG=%d %s" % (int(trig.dt.total_seconds()), trig.params.get("RELATED", "")))
        else:
            print("TRIG=at " + seconds(trig.dt))
    for period in as_list(comp.get("freebusy")):
        start, end = period.start, period.end
        print("FB=%s/%s/%s" % (seconds(start), seconds(end), period.params.get("FBTYPE", "")))
    print("NEXT")


lines = []
for line in sys.stdin:
    line = line.rstrip("\n")
    if line != ".":
        lines.append(line)
        continue
    cal = icalendar.Calendar.from_ical("\r\n".join(lines) + "\r\n")
    lines = []
    for comp in cal.subcomponents:
        if comp.name in ("VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY"):
            show(comp)
    print(".")
    sys.stdout.flush()
