// The security endpoint of CpcClass: binding (plain-text key share or ECDH), unbinding and the
// session set-up that derives the AES-256 session key and the nonce session ids.
#include <algorithm>

#include "base/crypto.h"
#include "console/logging.h"
#include "cpc/cpc.h"

namespace ulx::cpc {
namespace {

// A peer's public key of any other size ends the ECDH binding before the derivation.
constexpr size_t kX25519Size = 32;

// Bytes [from, to) of b, cut to what b has.
Bytes slice(const Bytes& b, size_t from, size_t to) {
    // Clamping both ends makes a range beyond the data come out shorter or empty: bytes 32 to 64
    // of a 40-byte input are its last 8.
    from = std::min(from, b.size());
    to = std::min(to, b.size());
    return from < to ? Bytes(b.begin() + from, b.begin() + to) : Bytes{};
}

}  // namespace

std::optional<Bytes> parseBindingKey(const std::string& text) { return parseHexText(text); }

// One request takes three steps on the line: the secondary's acknowledgement, its reply, then our
// acknowledgement of that reply. The last is sent before the reply is decoded, so a reply with the
// wrong command id is acknowledged too.
CpcResult CpcClass::_response_security(uint16_t cmd) {
    const ReceivedFrame ack = _response_ask(_endpoint_security);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failedResult(ack.status);
    const ReceivedFrame reply = _response(_endpoint_security);
    if (reply.status != CpcStatus::STATUS_SUCCESS) return failedResult(reply.status);
    _send_ask(_endpoint_security);
    return decodeSecurityReply(*reply.cpc_payload, cmd);
}

// Sends one security command and returns the secondary's status and data. The length field counts
// data only: a 64-byte random makes a 68-byte envelope whose length says 64. Both buffers are
// wiped once used, because they may hold a key.
CpcResult CpcClass::_send_security(uint16_t cmd, const Bytes& data) {
    Bytes env;
    env.reserve(SECURITY_HEAD_SIZE + data.size());
    appendInt(env, data.size(), 2);
    appendInt(env, cmd, 2);
    env.insert(env.end(), data.begin(), data.end());
    Bytes frame = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION, env, _endpoint_security, session());
    crypto::cleanse(env);
    if (cmd == PLAIN_TEXT_KEY_SHARE_ID) {
        // The key travels in clear by design, but never reaches the write trace: the key
        // and the frame checksum computed over it are masked there.
        writeFrame(frame, SLI_CPC_HDLC_HEADER_RAW_SIZE + SECURITY_HEAD_SIZE,
                   data.size() + SLI_CPC_HDLC_FCS_SIZE);
    } else {
        writeFrame(frame);
    }
    crypto::cleanse(frame);

    CpcResult r = _response_security(cmd);
    if (!r.ok()) {
        // A failed request gives its sequence number back to the next one.
        _endpoint_security.seq_info = static_cast<uint8_t>((_endpoint_security.seq_info + 7) % 8);
        return r;
    }
    return splitSecurityStatus(*r.payload);
}

// Splits both randoms at byte 32. The heads are hashed into the session ids, and the tails
// followed by the binding key into the session key. With 64-byte randoms and a 16-byte key, that
// is 64 bytes hashed for the ids and 80 for the key. The order, random1 before random2, is part of
// the result: swapping them gives different values.
void CpcClass::_securityGenerateKey(const Bytes& random1, const Bytes& random2,
                                    const Bytes& binding_key) {
    Bytes ids = slice(random1, 0, 32);
    const Bytes r2_head = slice(random2, 0, 32);
    ids.insert(ids.end(), r2_head.begin(), r2_head.end());
    const Bytes h = crypto::sha256(ids);

    Bytes key_material = slice(random1, 32, random1.size());
    const Bytes r2_tail = slice(random2, 32, random2.size());
    key_material.insert(key_material.end(), r2_tail.begin(), r2_tail.end());
    key_material.insert(key_material.end(), binding_key.begin(), binding_key.end());

    SessionRecord s;
    s.tmp_session_key = crypto::sha256(key_material);
    // Each id is seven bytes long; bytes 7 and 15 of the hash belong to neither.
    s.nonce_primary_session_id = slice(h, 0, 7);
    s.nonce_secondary_session_id = slice(h, 8, 15);
    crypto::cleanse(key_material);
    // The new record is complete before the old session is cleared, so a half-derived one is never
    // installed.
    clearSession();
    _security = std::move(s);
}

// Opens a session with a binding key in hex text. A missing, empty or unreadable key returns false
// before anything is sent, which lets security() go on to a new binding. The session changes only
// after the secondary has accepted the request.
bool CpcClass::_securityInitSesion(const std::optional<std::string>& binding_key) {
    if (!binding_key || binding_key->empty()) return false;
    std::optional<Bytes> key = parseBindingKey(*binding_key);
    if (!key) {
        log::critical("Falled binding_key");
        return false;
    }
    std::optional<Bytes> random1 = crypto::randomBytes(SESSION_RANDOM_SIZE);
    if (!random1) {
        crypto::cleanse(*key);
        return false;
    }
    const CpcResult r = _send_security(SESSION_INIT_ID, *random1);
    // An absent status_security compares unequal to SL_STATUS_OK, so it counts as a refusal.
    if (!r.ok() || r.status_security != SL_STATUS_OK) {
        crypto::cleanse(*key);
        return false;
    }
    _securityGenerateKey(*random1, *r.payload, *key);
    crypto::cleanse(*key);
    return true;
}

// Makes a 16-byte key, shares it and opens a session with it at once. The text, 32 hex digits, is
// returned only when that session opens, so the caller never gets a key that has not worked.
std::optional<std::string> CpcClass::bindPlainText() {
    std::optional<Bytes> key = crypto::randomBytes(BINDING_KEY_SIZE);
    if (!key) return std::nullopt;
    const CpcResult r = _send_security(PLAIN_TEXT_KEY_SHARE_ID, *key);
    std::string text = hexString(*key);
    crypto::cleanse(*key);
    if (!r.ok() || r.status_security != SL_STATUS_OK) return std::nullopt;
    if (!_securityInitSesion(text)) return std::nullopt;
    return text;
}

// Agrees on a key without sending it: each side sends a public key and derives the same secret.
// The binding key is the first 16 bytes of the SHA-256 of that secret.
std::optional<std::string> CpcClass::bindEcdh() {
    const CpcResult bind =
        _send_security(BINDING_REQUEST_ID, {SLI_CPC_SECURITY_PROTOCOL_BINDING_TYPE_ECDH});
    if (!bind.ok()) return std::nullopt;
    if (bind.status_security != SL_STATUS_OK) {
        log::critical("Failed security!!");
        return std::nullopt;
    }
    std::optional<crypto::X25519KeyPair> pair = crypto::x25519Generate();
    if (!pair) return std::nullopt;
    // Public keys cross the line in the opposite byte order to the one the crypto functions use.
    // Ours is reversed before sending, the peer's after receipt, and the shared secret before
    // hashing; leaving out one reversal would give the two sides different keys.
    const Bytes own_public(pair->public_key.rbegin(), pair->public_key.rend());
    const CpcResult share = _send_security(PUBLIC_KEY_SHARE_ID, own_public);
    // The order of these tests matters: payload is read only once ok() has shown that the reply
    // was split and the payload filled.
    if (!share.ok() || share.status_security != SL_STATUS_OK ||
        share.payload->size() != kX25519Size) {
        crypto::cleanse(pair->private_key);
        return std::nullopt;
    }
    const Bytes peer_public(share.payload->rbegin(), share.payload->rend());
    std::optional<Bytes> secret = crypto::x25519Derive(pair->private_key, peer_public);
    crypto::cleanse(pair->private_key);
    if (!secret) return std::nullopt;
    Bytes reversed(secret->rbegin(), secret->rend());
    crypto::cleanse(*secret);
    Bytes digest = crypto::sha256(reversed);
    crypto::cleanse(reversed);
    Bytes key = slice(digest, 0, BINDING_KEY_SIZE);
    crypto::cleanse(digest);
    std::string text = hexString(key);
    crypto::cleanse(key);
    if (!_securityInitSesion(text)) return std::nullopt;
    return text;
}

// Returns the key text now in force, which differs from the argument after a new binding, so the
// caller must keep the returned one. The endpoint has to be connected before any command is sent.
std::optional<std::string> CpcClass::security(const std::optional<std::string>& binding_key) {
    if (!_conect_end_point(_endpoint_security)) return std::nullopt;
    if (_securityInitSesion(binding_key)) return binding_key;

    // No key, or one the secondary does not take: bind anew.
    if (!_send_security(UNBIND_REQUEST_ID, {}).ok()) return std::nullopt;
    const CpcResult plain =
        _send_security(BINDING_REQUEST_ID, {SLI_CPC_SECURITY_PROTOCOL_BINDING_TYPE_PLAINTEXT});
    if (!plain.ok()) return std::nullopt;
    // The secondary's own status picks the method: a refusal of plain text leads to ECDH, while a
    // failed exchange has already given up above.
    if (plain.status_security == SL_STATUS_OK) return bindPlainText();
    return bindEcdh();
}

}  // namespace ulx::cpc
