CREATE TABLE IF NOT EXISTS Tickets (
    TCK_ID varchar(64) NOT NULL PRIMARY KEY,
    Tck_Params mediumtext DEFAULT '',
    Tck_Created bigint DEFAULT 0,
    Tck_Accessed bigint DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
