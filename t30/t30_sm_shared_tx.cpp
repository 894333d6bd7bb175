// The sending steps that more than one state takes, and that the receiving side takes when a
// DTC makes it the sender: the DCS with its training, its plain repeat, the speed fallback and
// the bounded repeat of a command that got no answer.

#include "t30/t30_int.h"

namespace tarvik {

int t30Retry(T30Instance *t, void (*again)(T30Instance *), int stay) {
    if (t->retryCount++ > 2) return t30End(t, "204 TX PAGE", kT30ErrRetries);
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
    if (t->highspeedVoiceChannels != 0 && !t->highspeedTried) {
        t30Log(t, 1, "Try highspeed mode");
        t->speedUp = t->tcfVoiceChannels * 100000;
        t->highspeedTried = 1;
        sendDcsAndTraining(t);
        t->speedUp = t->highspeedVoiceChannels * 100000;
    } else {
        if (t->highspeedVoiceChannels != 0) t30Log(t, 1, "Disable highspeed mode");
        t->speedUp = 0;
        sendDcsAndTraining(t);
    }
    if (t30CreateTxWorker(t) != 0) return t30Finish(t, "204 TX PAGE", kT30ErrNoPages);
    t->retryCount = 0;
    return T30_ST_WAITFOR_TCF_RSP;
}

void t30ResendDcs(T30Instance *t) { sendDcsAndTraining(t); }

void t30Fallback(T30Instance *t) {
    switch (t->rate) {
    case 14400: t->rate = 12000; t->modem = T30_MODEM_V17; break;
    case 12000: t->rate = 9600; t->modem = T30_MODEM_V17; break;
    case 9600:
        t->rate = 7200;
        t->modem = t->remoteModem == T30_MODEM_V17 ? T30_MODEM_V17 : T30_MODEM_V29;
        break;
    case 7200: t->rate = 4800; t->modem = T30_MODEM_V27_4800; break;
    case 4800: t->rate = 2400; t->modem = T30_MODEM_V27_2400; break;
    default: break;
    }
    t30Log(t, 1, "Fallback to %d bit/s", t->rate);
}

}  // namespace tarvik
