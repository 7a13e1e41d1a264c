CREATE TABLE IF NOT EXISTS Owners (
    OWN_ID varchar(64) NOT NULL PRIMARY KEY,
    OWN_Email varchar(255) NOT NULL,
    OwnTZID varchar(255) DEFAULT '',
    OwnDateFormat varchar(64) DEFAULT '',
    OwnWeekStart int DEFAULT 0,
    OwnDayStart int DEFAULT 0,
    OwnDayEnd int DEFAULT 0,
    OwnAutoRevisionMode int DEFAULT 0,
    OwnEmailKey varchar(255) AS (lower(OWN_Email)) VIRTUAL INVISIBLE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
