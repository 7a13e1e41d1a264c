CREATE TABLE IF NOT EXISTS HolidaySelection (
    HOL_ID varchar(64) NOT NULL PRIMARY KEY,
    HOLOWN_ID varchar(64) NOT NULL,
    HolHolidayID varchar(127) DEFAULT '',
    HolSelected int DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
