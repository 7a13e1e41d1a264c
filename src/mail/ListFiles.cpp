#include "mail/ListFiles.h"

namespace corvane {

bool CheckListFile(TSMTPConnection& /*Conn*/, std::string_view /*ListFile*/, std::string_view /*Address*/, std::string_view /*Chain*/) {
    return true;
}

} // namespace corvane
