CREATE TABLE IF NOT EXISTS EventRecurrence (
    RCR_ID varchar(64) NOT NULL PRIMARY KEY,
    RcrEndDate int DEFAULT 0,
    RcrCount int DEFAULT 0,
    RcrDayRepetition int DEFAULT 0,
    RcrDayOfWeekNumber int DEFAULT 0,
    RcrWeekRepetition int DEFAULT 0,
    RcrWeekOfMonthNumber int DEFAULT 0,
    RcrMonthRepetition int DEFAULT 0,
    RcrMonthOfYearNumber int DEFAULT 0,
    RcrYearRepetition int DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
