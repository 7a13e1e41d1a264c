// users.cfg of any bytes: reading every record, scanning for aliases and
// decoding stored passwords never crash or read past a field, and a record
// read back writes and reads again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzConfigFolder.h"
#include "accounts/AccountUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzzing::PutFile("fuzz.example/users.cfg", bytes);
    TUserSetting record;
    const int32_t count = ReadAccountRecordAt("fuzz.example", record, 0);
    if (count != static_cast<int32_t>(size / UserSettingSize)) abort();
    for (int32_t i = 0; i < count; ++i) ReadAccountRecordAt("fuzz.example", record, i);
    // The scan with aliases taken from the input itself.
    FindAccountIndex("fuzz.example", bytes.substr(0, 64));
    FindAccountIndex("fuzz.example", "postmaster;[group]");
    VeryShortString password;
    password = bytes.substr(0, 127);
    ConvertStoredPassword(password, false);
    password = "~#1" + bytes.substr(0, 124);
    ConvertStoredPassword(password, false);
    if (count > 0) {
        int32_t index = 0;
        ReadAccountRecordAt("fuzz.example", record, 0);
        std::string plain = record.Attribute == aaUser ? record.Password.Str() : std::string();
        if (WriteAccountRecord("fuzz.example", record, index)) {
            TUserSetting again;
            ReadAccountRecordAt("fuzz.example", again, 0);
            if (record.Attribute == aaUser && again.Password.Str() != plain) abort();
        }
    }
    return 0;
}
