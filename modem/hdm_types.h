#pragma once
// Modem type numbers of the modem library, shared by its transmit and receive sides. The
// numbers 1 to 13 are also the receive signal numbers the analyser reports.

#include <cstdint>

namespace tarvik {

enum HdmModemType : int32_t {
    HDM_MT_NONE = 0,        // silence of a given length when sent; no receiver
    HDM_MT_V21 = 1,         // V.21 channel 2, 300 bit/s FSK
    HDM_MT_V27_2400 = 2,    // V.27ter, 1200 baud, 4 phases
    HDM_MT_V27_4800 = 3,    // V.27ter, 1600 baud, 8 phases
    HDM_MT_V29_7200 = 4,
    HDM_MT_V29_9600 = 5,
    HDM_MT_V17_7200 = 6,
    HDM_MT_V17_9600 = 7,
    HDM_MT_V17_12000 = 8,
    HDM_MT_V17_14400 = 9,
    HDM_MT_CNG = 10,        // 1100 Hz calling tone, transmit only
    HDM_MT_CED = 11,        // 2100 Hz answer tone, transmit only
    HDM_MT_V23_600 = 12,
    HDM_MT_V23_1200 = 13,
};

}  // namespace tarvik
