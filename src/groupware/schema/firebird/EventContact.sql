CREATE TABLE EventContact (
    CNT_ID varchar(64) NOT NULL PRIMARY KEY,
    CNTEVN_ID varchar(64) NOT NULL,
    CntEmail varchar(255) DEFAULT '',
    CntContactName varchar(255) DEFAULT '',
    CntRole varchar(1) DEFAULT '',
    CntStatus varchar(1) DEFAULT '',
    CntRSVP integer DEFAULT 0
)
