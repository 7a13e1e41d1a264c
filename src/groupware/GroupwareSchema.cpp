#include "groupware/GroupwareSchema.h"

namespace corvane {

const std::vector<std::string>& GroupwareSchemaScripts() {
    static const std::vector<std::string> Scripts = {
        "CREATE TABLE IF NOT EXISTS Owners ("
        "OWN_ID varchar(64) NOT NULL PRIMARY KEY, "
        "OWN_Email varchar(255) NOT NULL, "
        "OwnTZID varchar(255) DEFAULT '', "
        "OwnDateFormat varchar(64) DEFAULT '', "
        "OwnWeekStart integer DEFAULT 0, "
        "OwnDayStart integer DEFAULT 0, "
        "OwnDayEnd integer DEFAULT 0, "
        "OwnAutoRevisionMode integer DEFAULT 0)",

        "CREATE TABLE IF NOT EXISTS EventGroup ("
        "GRP_ID varchar(127) NOT NULL PRIMARY KEY, "
        "GRPOWN_ID varchar(64) NOT NULL, "
        "GrpTitle varchar(255) DEFAULT '', "
        "GrpGlobal integer DEFAULT 0, "
        "GrpLink varchar(127) DEFAULT '', "
        "GrpLinkFolder text DEFAULT '', "
        "GrpReminderEmail varchar(255) DEFAULT '', "
        "GrpRemindersDisabled integer DEFAULT 0)",

        "CREATE TABLE IF NOT EXISTS Folders ("
        "FDR_ID text NOT NULL, "
        "FDRGRP_ID varchar(127) NOT NULL, "
        "FDR_PARENT text DEFAULT '', "
        "Fdr_Created integer DEFAULT 0, "
        "FdrType varchar(31) DEFAULT '', "
        "Fdr_Default integer DEFAULT 0, "
        "FdrParam text DEFAULT '', "
        "FdrGAL integer DEFAULT 0, "
        "FdrHAB integer DEFAULT 0, "
        "PRIMARY KEY (FDRGRP_ID, FDR_ID))",

        "CREATE TABLE IF NOT EXISTS FolderRights ("
        "FRT_ID varchar(64) NOT NULL PRIMARY KEY, "
        "FRTGRP_ID varchar(127) NOT NULL, "
        "FRTFDR_ID text DEFAULT '', "
        "FrtEmail varchar(255) DEFAULT '', "
        "FrtRight integer DEFAULT 0)",

        "CREATE TABLE IF NOT EXISTS ContactItem ("
        "ITM_ID varchar(64) NOT NULL PRIMARY KEY, "
        "ITMGRP_ID varchar(127) NOT NULL, "
        "ITMOWN_ID varchar(64) DEFAULT '', "
        "ItmFolder text DEFAULT '', "
        "ItmClass varchar(1) DEFAULT 'C', "
        "ItmShareType varchar(1) DEFAULT 'U', "
        "ItmCategory text DEFAULT '', "
        "ItmDescription text DEFAULT '', "
        "ItmDescFormat varchar(31) DEFAULT 'text/plain', "
        "ItmClassifyAs text DEFAULT '', "
        "ItmSortString text DEFAULT '', "
        "ItmInternetFreeBusy text DEFAULT '', "
        "ItmGender integer DEFAULT 0, "
        "ItmNickName text DEFAULT '', "
        "ItmAssistantName text DEFAULT '', "
        "ItmManagerName text DEFAULT '', "
        "ItmSpouse text DEFAULT '', "
        "ItmOfficeLocation text DEFAULT '', "
        "ItmTitle text DEFAULT '', "
        "ItmSuffix text DEFAULT '', "
        "ItmSurname text DEFAULT '', "
        "ItmFirstName text DEFAULT '', "
        "ItmMiddleName text DEFAULT '', "
        "ItmBDate integer DEFAULT 0, "
        "ItmAnniversary integer DEFAULT 0, "
        "ItmJobTitle text DEFAULT '', "
        "ItmProfession text DEFAULT '', "
        "ItmCompany text DEFAULT '', "
        "ItmDepartment text DEFAULT '', "
        "ItmUID text DEFAULT '', "
        "ItmModifiedOWN_ID varchar(64) DEFAULT '', "
        "Itm_EditCounter integer DEFAULT 0, "
        "Itm_Created integer DEFAULT 0, "
        "Itm_Modified integer DEFAULT 0, "
        "ITMLOCKOWN_ID varchar(64) DEFAULT '')",

        "CREATE TABLE IF NOT EXISTS ContactLocation ("
        "LCT_ID varchar(64) NOT NULL PRIMARY KEY, "
        "LCTITM_ID varchar(64) NOT NULL, "
        "LctType varchar(1) DEFAULT 'H', "
        "LctDescription text DEFAULT '', "
        "LctStreet text DEFAULT '', "
        "LctCity text DEFAULT '', "
        "LctState text DEFAULT '', "
        "LctZIP text DEFAULT '', "
        "LctCountry text DEFAULT '', "
        "LctWebPage text DEFAULT '', "
        "LctEmail1 text DEFAULT '', "
        "LctEmail2 text DEFAULT '', "
        "LctEmail3 text DEFAULT '', "
        "LctIM text DEFAULT '', "
        "LctIM2 text DEFAULT '', "
        "LctIM3 text DEFAULT '', "
        "LctPhnHome1 text DEFAULT '', "
        "LctPhnHome2 text DEFAULT '', "
        "LctPhnAssistant text DEFAULT '', "
        "LctPhnWork1 text DEFAULT '', "
        "LctPhnWork2 text DEFAULT '', "
        "LctPhnFaxHome text DEFAULT '', "
        "LctPhnFaxWork text DEFAULT '', "
        "LctPhnCallback text DEFAULT '', "
        "LctPhnCompany text DEFAULT '', "
        "LctPhnCar text DEFAULT '', "
        "LctPhnISDN text DEFAULT '', "
        "LctPhnMobile text DEFAULT '', "
        "LctPhnOtherFax text DEFAULT '', "
        "LctPhnPager text DEFAULT '', "
        "LctPhnPrimary text DEFAULT '', "
        "LctPhnRadio text DEFAULT '', "
        "LctPhnTelex text DEFAULT '', "
        "LctPhnHearing text DEFAULT '', "
        "LctPhnOther text DEFAULT '')",

        "CREATE TABLE IF NOT EXISTS Tags ("
        "TAG_ID varchar(64) NOT NULL PRIMARY KEY, "
        "TagName text NOT NULL, "
        "TAGGRP_ID varchar(127) NOT NULL)",

        "CREATE TABLE IF NOT EXISTS TagLinks ("
        "TGL_ID varchar(64) NOT NULL PRIMARY KEY, "
        "TGLITM_ID varchar(64) NOT NULL, "
        "TGLTAG_ID varchar(64) NOT NULL)",
    };
    return Scripts;
}

const std::vector<std::string>& GroupwareIndexScripts() {
    static const std::vector<std::string> Scripts = {
        "CREATE INDEX IF NOT EXISTS EventGroupOwner ON EventGroup (GRPOWN_ID)",
        "CREATE INDEX IF NOT EXISTS FolderRightsGroup ON FolderRights (FRTGRP_ID, FRTFDR_ID)",
        "CREATE INDEX IF NOT EXISTS ContactItemFolder ON ContactItem (ITMGRP_ID, ItmFolder, ItmClassifyAs)",
        "CREATE INDEX IF NOT EXISTS ContactLocationItem ON ContactLocation (LCTITM_ID)",
        "CREATE INDEX IF NOT EXISTS TagsGroup ON Tags (TAGGRP_ID, TagName)",
        "CREATE INDEX IF NOT EXISTS TagLinksItem ON TagLinks (TGLITM_ID)",
    };
    return Scripts;
}

const std::vector<TGroupwareUniqueIndex>& GroupwareUniqueIndexes() {
    static const std::vector<TGroupwareUniqueIndex> Indexes = {
        {"OwnersEmail", "CREATE UNIQUE INDEX IF NOT EXISTS OwnersEmail ON Owners (OWN_Email)"},
        {"EventGroupOwn", "CREATE UNIQUE INDEX IF NOT EXISTS EventGroupOwn ON EventGroup (GRPOWN_ID) "
                          "WHERE GrpLink = '' AND GrpTitle = ''"},
    };
    return Indexes;
}

} // namespace corvane
