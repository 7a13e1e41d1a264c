CREATE TABLE TagLinks (
    TGL_ID varchar(64) NOT NULL PRIMARY KEY,
    TGLITM_ID varchar(64) NOT NULL,
    TGLTAG_ID varchar(64) NOT NULL
)
