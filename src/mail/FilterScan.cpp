#include "mail/FilterScan.h"

namespace corvane {

bool EvaluateBodyCondition(TSMTPConnection& /*Conn*/, uint8_t /*HeaderType*/, uint8_t ContainType,
                           TContentFilterRecord& /*Record*/, std::string_view /*Operand*/, uint8_t /*Options*/) {
    // The negative comparisons answer true when nothing was scanned.
    switch (ContainType) {
    case 1: case 5: case 6: case 7: case 9: case 11: case 13:
        return true;
    default:
        return false;
    }
}

std::string BuildScanEntry(uint8_t /*HeaderType*/, uint8_t /*ContainType*/, std::string_view /*Operand*/,
                           uint8_t /*Options*/) {
    return std::string();
}

void RunFilterScan(TSMTPConnection& /*Conn*/, TContentFilterRecord& /*Record*/) {}

} // namespace corvane
