CREATE TABLE Tags (
    TAG_ID varchar(64) NOT NULL PRIMARY KEY,
    TagName varchar(255) NOT NULL,
    TAGGRP_ID varchar(127) NOT NULL
)
