// The sending steps that more than one state takes, and that the receiving side takes when a
// DTC makes it the sender: the DCS with its training, its plain repeat, the speed fallback and
// the bounded repeat of a command that got no answer.

#include "t30/t30_int.h"

namespace tarvik {

int t30Retry(T30Instance *t, void (*again)(T30Instance *), int stay) {
    if (t->session.retryCount++ > 2) return t30End(t, kT30TxPage, kT30ErrRetries);
    again(t);
    return stay;
}

namespace {

void sendDcsAndTraining(T30Instance *t) {
    sendNssTsiDcs(t);
    sendSilence(t, 75);
    sendTcf(t);
}

}  // namespace

int t30SendDcsTcf(T30Instance *t) {
    if (t->highspeedVoiceChannels != 0 && !t->session.highspeedTried) {
        t30Log(t, 1, "Try highspeed mode");
        t->session.speedUp = t->tcfVoiceChannels * T30_SPEED_UP_PER_VOICE_CHANNEL;
        t->session.highspeedTried = 1;
        sendDcsAndTraining(t);
        t->session.speedUp = t->highspeedVoiceChannels * T30_SPEED_UP_PER_VOICE_CHANNEL;
    } else {
        if (t->highspeedVoiceChannels != 0) t30Log(t, 1, "Disable highspeed mode");
        t->session.speedUp = 0;
        sendDcsAndTraining(t);
    }
    if (t30CreateTxWorker(t) != 0) return t30Finish(t, kT30TxPage, kT30ErrNoPages);
    t->session.retryCount = 0;
    return T30_ST_WAITFOR_TCF_RSP;
}

void t30ResendDcs(T30Instance *t) { sendDcsAndTraining(t); }

void t30Fallback(T30Instance *t) {
    switch (t->session.rate) {
    case 14400: t->session.rate = 12000; t->session.modem = T30_MODEM_V17; break;
    case 12000: t->session.rate = 9600; t->session.modem = T30_MODEM_V17; break;
    case 9600:
        t->session.rate = 7200;
        t->session.modem = t->remote.modem == T30_MODEM_V17 ? T30_MODEM_V17 : T30_MODEM_V29;
        break;
    case 7200: t->session.rate = 4800; t->session.modem = T30_MODEM_V27_4800; break;
    case 4800: t->session.rate = 2400; t->session.modem = T30_MODEM_V27_2400; break;
    default: break;
    }
    t30Log(t, 1, "Fallback to %d bit/s", t->session.rate);
}

}  // namespace tarvik
