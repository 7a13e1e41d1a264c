CREATE TABLE IF NOT EXISTS Folders (
    FDR_ID varchar(255) NOT NULL,
    FDRGRP_ID varchar(127) NOT NULL,
    FDR_PARENT varchar(255) DEFAULT '',
    Fdr_Created bigint DEFAULT 0,
    FdrType varchar(31) DEFAULT '',
    Fdr_Default int DEFAULT 0,
    FdrParam mediumtext DEFAULT '',
    FdrGAL int DEFAULT 0,
    FdrHAB int DEFAULT 0,
    FdrDisplay varchar(255) DEFAULT '',
    FdrDesc varchar(255) DEFAULT '',
    PRIMARY KEY (FDRGRP_ID, FDR_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
