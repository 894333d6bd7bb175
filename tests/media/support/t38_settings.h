#pragma once
// The T.38 settings a channel gets when its open request names none of them; the T.38 driver's
// tests and the T.38 bench start from these and change what they look at.

#include "engine/tk_types.h"

namespace tarvik {

inline MediaSettings t38DefaultSettings() {
    MediaSettings s{};
    s.t38MaxHighSpeedData = 32;
    s.t38MaxV21Data = 1;
    s.t38RepeatIndications = 2;
    s.t38SecondaryPackets = 2;
    s.t38TimingHdlc = 1038;
    s.t38TimingV21 = 1070;
    s.t38TimingNonHdlc = 1000;
    s.t38V17Long = 1450;
    s.t38V17Short = 340;
    return s;
}

}  // namespace tarvik
