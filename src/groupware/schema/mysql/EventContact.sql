CREATE TABLE IF NOT EXISTS EventContact (
    CNT_ID varchar(64) NOT NULL PRIMARY KEY,
    CNTEVN_ID varchar(64) NOT NULL,
    CntEmail varchar(255) DEFAULT '',
    CntContactName varchar(255) DEFAULT '',
    CntRole varchar(1) DEFAULT '',
    CntStatus varchar(1) DEFAULT '',
    CntRSVP int DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
