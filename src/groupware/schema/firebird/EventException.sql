CREATE TABLE EventException (
    EXP_ID varchar(64) NOT NULL PRIMARY KEY,
    EXPRCR_ID varchar(64) NOT NULL,
    ExpEvnID varchar(64) DEFAULT '',
    ExpDate integer DEFAULT 0
)
