CREATE TABLE IF NOT EXISTS EventException (
    EXP_ID varchar(64) NOT NULL PRIMARY KEY,
    EXPRCR_ID varchar(64) NOT NULL,
    ExpEvnID varchar(64) DEFAULT '',
    ExpDate int DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
