#pragma once
// Bounds of the settings in MediaSettings that the channel commands check before any driver sees
// them (403) and that the drivers check again on open (405).

#include <cstdint>

namespace tarvik {

// Bounds of the t38* settings of MediaSettings: values outside them are refused, by the channel
// commands (403) and by the driver's open (405).
constexpr int32_t T38_MIN_DATA_PIECE = 1;  // t38MaxV21Data, t38MaxHighSpeedData: octets
constexpr int32_t T38_MAX_DATA_PIECE = 128;
constexpr int32_t T38_MAX_SECONDARY_PACKETS = 4;    // t38SecondaryPackets: 0 to 4
constexpr int32_t T38_MAX_REPEAT_INDICATIONS = 10;  // t38RepeatIndications: 0 to 10
// t38TimingHdlc, t38TimingV21, t38TimingNonHdlc: per mille of the nominal time, at least 1.

// Checks of one setting, in the form of a descriptor table's intCheck: 0 accepts the value,
// anything else refuses it.
int t38CheckDataPiece(int32_t value);
int t38CheckSecondaryPackets(int32_t value);
int t38CheckRepeatIndications(int32_t value);
int t38CheckTiming(int32_t value);

}  // namespace tarvik
