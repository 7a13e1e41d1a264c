CREATE TABLE Folders (
    FDR_ID varchar(255) NOT NULL,
    FDRGRP_ID varchar(127) NOT NULL,
    FDR_PARENT varchar(255) DEFAULT '',
    Fdr_Created bigint DEFAULT 0,
    FdrType varchar(31) DEFAULT '',
    Fdr_Default integer DEFAULT 0,
    FdrParam blob sub_type text DEFAULT '',
    FdrGAL integer DEFAULT 0,
    FdrHAB integer DEFAULT 0,
    FdrDisplay varchar(255) DEFAULT '',
    FdrDesc varchar(255) DEFAULT '',
    PRIMARY KEY (FDRGRP_ID, FDR_ID)
)
