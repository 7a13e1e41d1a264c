CREATE TABLE EventReminder (
    RMN_ID varchar(64) NOT NULL PRIMARY KEY,
    RMNEVN_ID varchar(64) NOT NULL,
    RmnTime bigint DEFAULT 0,
    RmnLastAck bigint DEFAULT 0,
    RmnDaysBefore integer DEFAULT 0,
    RmnHoursBefore integer DEFAULT 0,
    RmnMinutesBefore integer DEFAULT 0,
    RmnActionType varchar(1) DEFAULT '',
    RmnActionValue varchar(255) DEFAULT '',
    RmnTitle varchar(255) DEFAULT ''
)
