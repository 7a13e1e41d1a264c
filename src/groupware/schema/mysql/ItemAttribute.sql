CREATE TABLE IF NOT EXISTS ItemAttribute (
    ATR_ID varchar(64) NOT NULL PRIMARY KEY,
    ATRITM_ID varchar(64) NOT NULL,
    AtrType varchar(255) DEFAULT '',
    AtrParam mediumtext DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
