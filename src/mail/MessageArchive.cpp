#include "mail/MessageArchive.h"

namespace corvane {

bool ArchiveMessage(TSMTPConnection* /*Conn*/, std::string_view /*FileName*/, uint8_t /*Direction*/, TDateTime /*Date*/,
                    std::string_view /*Address*/, const TUserSetting* /*Account*/) {
    return false;
}

} // namespace corvane
