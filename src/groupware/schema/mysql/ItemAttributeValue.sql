CREATE TABLE IF NOT EXISTS ItemAttributeValue (
    ATR_ID varchar(64) NOT NULL,
    AtvChunk int NOT NULL,
    DataValue varchar(255) DEFAULT '',
    PRIMARY KEY (ATR_ID, AtvChunk)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin
