CREATE TABLE IF NOT EXISTS EventReminder (
    RMN_ID varchar(64) NOT NULL PRIMARY KEY,
    RMNEVN_ID varchar(64) NOT NULL,
    RmnTime integer DEFAULT 0,
    RmnLastAck integer DEFAULT 0,
    RmnDaysBefore integer DEFAULT 0,
    RmnHoursBefore integer DEFAULT 0,
    RmnMinutesBefore integer DEFAULT 0,
    RmnActionType varchar(1) DEFAULT '',
    RmnActionValue text DEFAULT '',
    RmnTitle text DEFAULT ''
)
