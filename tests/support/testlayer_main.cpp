// Tarvik-testlayer: the Tarvik program with the test layer registered last, so that it is asked
// first. For tests only, never the product.

#include <vector>

#include "engine/engine_main.h"
#include "tarvik/parts.h"
#include "tests/support/test_layer.h"

int main(int argc, char **argv) {
    using namespace tarvik;
    std::vector<TkProtocolInterface *> layers(tarvikLayers().begin(), tarvikLayers().end());
    layers.push_back(&testLayerInterface);
    return tkEngineMain(argc, argv, {.drivers = tarvikMediaDrivers(), .layers = layers});
}
