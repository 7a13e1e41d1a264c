CREATE TABLE IF NOT EXISTS Folders (
    FDR_ID text NOT NULL,
    FDRGRP_ID varchar(127) NOT NULL,
    FDR_PARENT text DEFAULT '',
    Fdr_Created integer DEFAULT 0,
    FdrType varchar(31) DEFAULT '',
    Fdr_Default integer DEFAULT 0,
    FdrParam text DEFAULT '',
    FdrGAL integer DEFAULT 0,
    FdrHAB integer DEFAULT 0,
    FdrDisplay text DEFAULT '',
    FdrDesc text DEFAULT '',
    PRIMARY KEY (FDRGRP_ID, FDR_ID)
)
