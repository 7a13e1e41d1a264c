#include "mail/BayesianUnit.h"

namespace corvane {

struct TWordList {};

void FreeWordList(TWordList* List) {
    delete List;
}

} // namespace corvane
