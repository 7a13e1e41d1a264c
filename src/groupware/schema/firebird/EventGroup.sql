CREATE TABLE EventGroup (
    GRP_ID varchar(127) NOT NULL PRIMARY KEY,
    GRPOWN_ID varchar(64) NOT NULL,
    GrpTitle varchar(255) DEFAULT '',
    GrpGlobal integer DEFAULT 0,
    GrpLink varchar(127) DEFAULT '',
    GrpLinkFolder varchar(255) DEFAULT '',
    GrpReminderEmail varchar(255) DEFAULT '',
    GrpRemindersDisabled integer DEFAULT 0,
    GrpDailyEventsEmail varchar(255) DEFAULT ''
)
