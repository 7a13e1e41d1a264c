CREATE TABLE ItemAttributeValue (
    ATR_ID varchar(64) NOT NULL,
    AtvChunk integer NOT NULL,
    DataValue varchar(255) DEFAULT '',
    PRIMARY KEY (ATR_ID, AtvChunk)
)
