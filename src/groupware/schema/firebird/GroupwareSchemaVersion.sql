CREATE TABLE GroupwareSchemaVersion (
    GSV_ID integer NOT NULL PRIMARY KEY,
    GsvVersion integer DEFAULT 0
)
