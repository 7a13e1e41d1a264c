CREATE TABLE IF NOT EXISTS EventGroup (
    GRP_ID varchar(127) NOT NULL PRIMARY KEY,
    GRPOWN_ID varchar(64) NOT NULL,
    GrpTitle varchar(255) DEFAULT '',
    GrpGlobal int DEFAULT 0,
    GrpLink varchar(127) DEFAULT '',
    GrpLinkFolder varchar(255) DEFAULT '',
    GrpReminderEmail varchar(255) DEFAULT '',
    GrpRemindersDisabled int DEFAULT 0,
    GrpDailyEventsEmail varchar(255) DEFAULT '',
    GrpOwnGroupKey varchar(64) AS (CASE WHEN GrpLink = '' AND GrpTitle = '' THEN GRPOWN_ID END) VIRTUAL INVISIBLE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
