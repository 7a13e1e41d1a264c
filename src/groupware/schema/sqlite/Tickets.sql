CREATE TABLE IF NOT EXISTS Tickets (
    TCK_ID varchar(64) NOT NULL PRIMARY KEY,
    Tck_Params text DEFAULT '',
    Tck_Created integer DEFAULT 0,
    Tck_Accessed integer DEFAULT 0
)
