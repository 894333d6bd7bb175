/*
 * Tests single T.38 settings against inclusive bounds, without clamping or state.
 */
#include "engine/media_settings.h"

namespace tarvik {

int t38CheckDataPiece(int32_t value) { return value >= T38_MIN_DATA_PIECE && value <= T38_MAX_DATA_PIECE ? 0 : 1; }
int t38CheckSecondaryPackets(int32_t value) { return value >= 0 && value <= T38_MAX_SECONDARY_PACKETS ? 0 : 1; }
int t38CheckRepeatIndications(int32_t value) { return value >= 0 && value <= T38_MAX_REPEAT_INDICATIONS ? 0 : 1; }
// No upper bound: 0 is refused, 1 and 5000 both pass.
int t38CheckTiming(int32_t value) { return value >= 1 ? 0 : 1; }

}  // namespace tarvik
