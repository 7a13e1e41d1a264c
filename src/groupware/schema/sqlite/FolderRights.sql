CREATE TABLE IF NOT EXISTS FolderRights (
    FRT_ID varchar(64) NOT NULL PRIMARY KEY,
    FRTGRP_ID varchar(127) NOT NULL,
    FRTFDR_ID text DEFAULT '',
    FrtEmail varchar(255) DEFAULT '',
    FrtRight integer DEFAULT 0
)
