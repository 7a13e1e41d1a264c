CREATE TABLE IF NOT EXISTS EventContact (
    CNT_ID varchar(64) NOT NULL PRIMARY KEY,
    CNTEVN_ID varchar(64) NOT NULL,
    CntEmail text DEFAULT '',
    CntContactName text DEFAULT '',
    CntRole varchar(1) DEFAULT '',
    CntStatus varchar(1) DEFAULT '',
    CntRSVP integer DEFAULT 0
)
