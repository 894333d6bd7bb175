#pragma once
// spandsp's receive side as its fax machine runs it, for the modem benches' peer figures.
//
// A spandsp fax machine that expects a page does not run the page's receiver alone: its
// fax_rx hands every block to a combined handler (fax_modems_v17_v21_rx and its V.29 and
// V.27ter siblings) that runs the fast receiver and the V.21 receiver, with its HDLC decoder,
// side by side until the fast modem trains (then the fast one alone) or a V.21 frame arrives
// (then V.21 alone). That is the work our analyser does while it waits, so it is what the
// benches put beside it. Include it first in its translation unit: it exposes spandsp's
// records to install the handler as fax_rx's caller does.

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <cstdint>

#include "modem/hdm_types.h"

namespace benchpeer {

class SpandspFaxRx {
  public:
    // type: the page modem awaited (an HDM_MT_ type of V.27ter, V.29 or V.17); data bits go to
    // putBit.
    SpandspFaxRx(int32_t type, put_bit_func_t putBit, void *user) {
        s_ = fax_modems_init(nullptr, 1, acceptFrame, nullptr, putBit, nullptr, nullptr, user);
        if (s_ == nullptr) return;
        fsk_rx_signal_cutoff(&s_->v21_rx, -45.5f);  // what spandsp's fax layer sets
        // As its fax layer starts a page modem: the status handler (which ends the V.21 side
        // once the modem trains), the receiver restarted at the page's rate, then the handler.
        const int rate = kRates[type];
        s_->rx_bit_rate = rate;
        if (type >= tarvik::HDM_MT_V17_7200) {
            fax_modems_start_rx_modem(s_, FAX_MODEM_V17_RX);
            v17_rx_restart(&s_->fast_modems.v17_rx, rate, 0);
            s_->rx_handler = fax_modems_v17_v21_rx;
        } else if (type >= tarvik::HDM_MT_V29_7200) {
            fax_modems_start_rx_modem(s_, FAX_MODEM_V29_RX);
            v29_rx_restart(&s_->fast_modems.v29_rx, rate, 0);
            s_->rx_handler = fax_modems_v29_v21_rx;
        } else {
            fax_modems_start_rx_modem(s_, FAX_MODEM_V27TER_RX);
            v27ter_rx_restart(&s_->fast_modems.v27ter_rx, rate, 0);
            s_->rx_handler = fax_modems_v27ter_v21_rx;
        }
        s_->rx_user_data = s_;
    }
    ~SpandspFaxRx() {
        if (s_ != nullptr) fax_modems_free(s_);
    }
    SpandspFaxRx(const SpandspFaxRx &) = delete;
    SpandspFaxRx &operator=(const SpandspFaxRx &) = delete;

    // rx: one block, through whichever handler is current (fax_rx's own call).
    void rx(const int16_t *amp, int len) { s_->rx_handler(s_->rx_user_data, amp, len); }

  private:
    static constexpr int kRates[10] = {0, 300, 2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
    // The fax layer would take the frame; the benches only need the decoding done.
    static void acceptFrame(void *, const uint8_t *, int, int) {}

    fax_modems_state_t *s_ = nullptr;
};

}  // namespace benchpeer
