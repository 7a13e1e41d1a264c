CREATE TABLE Tickets (
    TCK_ID varchar(64) NOT NULL PRIMARY KEY,
    Tck_Params blob sub_type text DEFAULT '',
    Tck_Created bigint DEFAULT 0,
    Tck_Accessed bigint DEFAULT 0
)
