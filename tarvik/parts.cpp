#include "tarvik/parts.h"

#include "layers/layers.h"
#include "media/t38_driver.h"
#include "modem/mdm_driver.h"
#include "t30/t30.h"

namespace tarvik {
namespace {

const TkMediaDriverEntry kMediaDrivers[] = {
    {.prefix = "t.38-", .driver = &t38Driver},
    {.prefix = "g.711-", .driver = &mdmDriver},
};

// A command goes to the newest registration that lists it.
TkProtocolInterface *const kLayers[] = {
    &t30Interface, &voiceInterface, &smsInterface, &ivrInterface, &sipRecInterface, &connectInterface,
};

}  // namespace

std::span<const TkMediaDriverEntry> tarvikMediaDrivers() { return kMediaDrivers; }

std::span<TkProtocolInterface *const> tarvikLayers() { return kLayers; }

}  // namespace tarvik
