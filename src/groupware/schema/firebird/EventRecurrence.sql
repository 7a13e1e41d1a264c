CREATE TABLE EventRecurrence (
    RCR_ID varchar(64) NOT NULL PRIMARY KEY,
    RcrEndDate integer DEFAULT 0,
    RcrCount integer DEFAULT 0,
    RcrDayRepetition integer DEFAULT 0,
    RcrDayOfWeekNumber integer DEFAULT 0,
    RcrWeekRepetition integer DEFAULT 0,
    RcrWeekOfMonthNumber integer DEFAULT 0,
    RcrMonthRepetition integer DEFAULT 0,
    RcrMonthOfYearNumber integer DEFAULT 0,
    RcrYearRepetition integer DEFAULT 0
)
