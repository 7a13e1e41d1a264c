CREATE TABLE Owners (
    OWN_ID varchar(64) NOT NULL PRIMARY KEY,
    OWN_Email varchar(255) NOT NULL,
    OwnTZID varchar(255) DEFAULT '',
    OwnDateFormat varchar(64) DEFAULT '',
    OwnWeekStart integer DEFAULT 0,
    OwnDayStart integer DEFAULT 0,
    OwnDayEnd integer DEFAULT 0,
    OwnAutoRevisionMode integer DEFAULT 0
)
