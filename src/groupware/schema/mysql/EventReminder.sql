CREATE TABLE IF NOT EXISTS EventReminder (
    RMN_ID varchar(64) NOT NULL PRIMARY KEY,
    RMNEVN_ID varchar(64) NOT NULL,
    RmnTime bigint DEFAULT 0,
    RmnLastAck bigint DEFAULT 0,
    RmnDaysBefore int DEFAULT 0,
    RmnHoursBefore int DEFAULT 0,
    RmnMinutesBefore int DEFAULT 0,
    RmnActionType varchar(1) DEFAULT '',
    RmnActionValue varchar(255) DEFAULT '',
    RmnTitle varchar(255) DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
