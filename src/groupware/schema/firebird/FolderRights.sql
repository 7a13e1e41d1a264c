CREATE TABLE FolderRights (
    FRT_ID varchar(64) NOT NULL PRIMARY KEY,
    FRTGRP_ID varchar(127) NOT NULL,
    FRTFDR_ID varchar(255) DEFAULT '',
    FrtEmail varchar(255) DEFAULT '',
    FrtRight bigint DEFAULT 0
)
