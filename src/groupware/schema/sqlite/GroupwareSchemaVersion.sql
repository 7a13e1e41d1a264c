CREATE TABLE IF NOT EXISTS GroupwareSchemaVersion (
    GSV_ID integer NOT NULL PRIMARY KEY,
    GsvVersion integer DEFAULT 0
)
