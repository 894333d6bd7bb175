#include "tarvik/parts.h"

#include "layers/layers.h"
#include "media/t38_driver.h"
#include "modem/mdm_driver.h"
#include "t30/t30.h"

namespace tarvik {

// The protocol layers in the order they are registered: a command goes to the newest
// registration that lists it. A layer is one line here; the line also declares its table, so a
// new layer needs no header of its own.
#define TARVIK_LAYERS(XX) \
    XX(t30Interface)      \
    XX(voiceInterface)    \
    XX(smsInterface)      \
    XX(ivrInterface)      \
    XX(sipRecInterface)   \
    XX(connectInterface)  \
    /* the newest last */

#define TARVIK_DECLARE_LAYER(name) extern TkProtocolInterface name;
TARVIK_LAYERS(TARVIK_DECLARE_LAYER)
#undef TARVIK_DECLARE_LAYER

namespace {

const TkMediaDriverEntry kMediaDrivers[] = {
    {.prefix = "t.38-", .driver = &t38Driver},
    {.prefix = "g.711-", .driver = &mdmDriver},
};

#define TARVIK_LAYER_ENTRY(name) &name,
TkProtocolInterface *const kLayers[] = {TARVIK_LAYERS(TARVIK_LAYER_ENTRY)};
#undef TARVIK_LAYER_ENTRY

}  // namespace

std::span<const TkMediaDriverEntry> tarvikMediaDrivers() { return kMediaDrivers; }

std::span<TkProtocolInterface *const> tarvikLayers() { return kLayers; }

}  // namespace tarvik
