/*
 * Keeps one libsrtp2 session and runs packets held in vectors through it, in place. The
 * constructor turns the suite number into a policy, stores a padded key and the MKI octets in the
 * object, and creates the session from them. An early return or a refused policy leaves the
 * session null; ok() reports this, so ask it before protect() or unprotect().
 */
#pragma once
// libsrtp2, the independent SRTP implementation our packets are checked against: one session of
// one direction, keyed by a suite number of media/srtp.h and a master key and salt, optionally
// with one MKI.

#include <srtp2/srtp.h>

#include <cstdint>
#include <vector>

#include "media/srtp.h"

namespace tarvik {

class LibSrtp {
public:
    // mkiLength 0: no MKI. SRTCP keeps an 80-bit tag with the 32-bit suites (RFC 4568).
    LibSrtp(int suite, const std::vector<uint8_t> &key, bool inbound, uint32_t mkiValue = 0, int mkiLength = 0) {
        // The static runs srtp_init() once per process, at the first construction; later objects
        // reuse its result.
        static const bool initialised = srtp_init() == srtp_err_status_ok;
        if (!initialised) return;
        srtp_policy_t policy{};
        switch (suite) {
        case SRTP_SUITE_AES_CM_128_HMAC_SHA1_32:
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
            break;
        case SRTP_SUITE_AES_CM_128_HMAC_SHA1_80:
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
            break;
        case SRTP_SUITE_AES_256_CM_HMAC_SHA1_80:
            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
            break;
        case SRTP_SUITE_AEAD_AES_128_GCM:
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
            break;
        case SRTP_SUITE_AEAD_AES_256_GCM:
            srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
            break;
        // A suite without a case, such as SRTP_SUITE_AES_256_CM_HMAC_SHA1_32, ends here with no
        // session.
        default:
            return;
        }
        key_ = key;
        // libsrtp gets a bare pointer and reads as many octets as the suite needs, so the zeros
        // keep it from reading past a short key.
        key_.resize(64, 0);
        for (int i = 0; i < mkiLength && i < 128; i++) {
            // Most significant octet first: 0x0102 in 4 octets takes shifts 24, 16, 8 and 0 and
            // gives 00 00 01 02. A 32-bit value must not be shifted by 32 or more, hence the zeros
            // in longer MKIs.
            int shift = 8 * (mkiLength - 1 - i);
            mki_[i] = shift < 32 ? static_cast<uint8_t>(mkiValue >> shift) : 0;
        }
        master_.key = key_.data();
        master_.mki_id = mki_;
        master_.mki_size = static_cast<unsigned>(mkiLength);
        masters_[0] = &master_;
        if (mkiLength > 0) {
            policy.keys = masters_;
            policy.num_master_keys = 1;
        } else {
            policy.key = key_.data();
        }
        useMki_ = mkiLength > 0;
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.window_size = 128;
        if (srtp_create(&session_, &policy) != srtp_err_status_ok) session_ = nullptr;
    }
    ~LibSrtp() {
        if (session_ != nullptr) srtp_dealloc(session_);
    }
    // A copy would free the same session twice, and its master key would still point into the
    // first object.
    LibSrtp(const LibSrtp &) = delete;
    LibSrtp &operator=(const LibSrtp &) = delete;

    bool ok() const { return session_ != nullptr; }

    // Protects or unprotects in place; libsrtp's status (0 = ok).
    int protect(std::vector<uint8_t> &p, bool rtcp) {
        int length = static_cast<int>(p.size());
        // Room for what libsrtp appends in place: the tag, the MKI and, for SRTCP, the index.
        // length was taken before and still holds the packet's own size.
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 16);
        srtp_err_status_t st = rtcp ? srtp_protect_rtcp_mki(session_, p.data(), &length, useMki_, 0)
                                    : srtp_protect_mki(session_, p.data(), &length, useMki_, 0);
        p.resize(st == srtp_err_status_ok ? static_cast<size_t>(length) : p.size() - SRTP_MAX_TRAILER_LEN - 16);
        return st;
    }
    int unprotect(std::vector<uint8_t> &p, bool rtcp) {
        int length = static_cast<int>(p.size());
        srtp_err_status_t st = rtcp ? srtp_unprotect_rtcp_mki(session_, p.data(), &length, useMki_)
                                    : srtp_unprotect_mki(session_, p.data(), &length, useMki_);
        if (st == srtp_err_status_ok) p.resize(static_cast<size_t>(length));
        return st;
    }

private:
    srtp_t session_ = nullptr;
    std::vector<uint8_t> key_;
    uint8_t mki_[128] = {};
    srtp_master_key_t master_{};
    srtp_master_key_t *masters_[1] = {};
    unsigned useMki_ = 0;
};

}  // namespace tarvik
