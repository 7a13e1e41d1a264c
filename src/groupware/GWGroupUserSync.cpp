/*
 * Destroys the sync's member object here, where TvCard is complete, as its unique_ptr needs.
 */
#include "groupware/GWGroupUserSync.h"

#include "versit/VersitCard.h"

namespace corvane {

TGroupUserSync::~TGroupUserSync() = default;

} // namespace corvane
