CREATE TABLE ItemAttribute (
    ATR_ID varchar(64) NOT NULL PRIMARY KEY,
    ATRITM_ID varchar(64) NOT NULL,
    AtrType varchar(255) DEFAULT '',
    AtrParam blob sub_type text DEFAULT ''
)
