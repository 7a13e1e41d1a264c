CREATE TABLE HolidaySelection (
    HOL_ID varchar(64) NOT NULL PRIMARY KEY,
    HOLOWN_ID varchar(64) NOT NULL,
    HolHolidayID varchar(127) DEFAULT '',
    HolSelected integer DEFAULT 0
)
