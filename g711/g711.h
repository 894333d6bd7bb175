#pragma once
// G.711 A-law and mu-law: 16-bit linear samples to octets and back, conversion between the two
// laws, and silence. Octets come in RTP order (as G.711 and RTP carry them) or bit-reversed.

#include <cstdint>

namespace tarvik {

enum : int {
    G711_MULAW = 0,  // any law other than 1
    G711_ALAW = 1,
};
enum : int {
    G711_REVERSED = 0,
    G711_RTP_ORDER = 1,
};
// Scale of linear samples: 0 16-bit, 1 15-bit, 2 14-bit.

uint8_t ling711(int law, int scale, int order, int16_t sample);
int ling711buf(int law, int scale, int order, uint8_t *out, const int16_t *samples, int count);
int16_t g711lin(int law, int scale, int order, uint8_t octet);
int g711linbuf(int law, int scale, int order, int16_t *out, const uint8_t *octets, int count);
uint8_t g711zero(int law, int order);
int g711zerobuf(int law, int order, uint8_t *out, int count);
uint8_t g711utoa(int order, uint8_t octet);
int g711utoabuf(int order, uint8_t *out, const uint8_t *octets, int count);
uint8_t g711atou(int order, uint8_t octet);
int g711atoubuf(int order, uint8_t *out, const uint8_t *octets, int count);

}  // namespace tarvik
