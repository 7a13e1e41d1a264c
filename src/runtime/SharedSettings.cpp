#include "runtime/SharedSettings.h"

namespace corvane {

TSharedSettings& SharedSettings() {
    static TSharedSettings settings;
    return settings;
}

} // namespace corvane
