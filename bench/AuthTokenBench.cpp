// Speed of the handset authentication: issuing and verifying tokens, and checking a login cookie
// against a full store. The references are the bare crypto of a token, straight through EVP:
// AES-256-CBC of the 49-byte record under a random IV, then HMAC-SHA-256 over IV and ciphertext
// (and the reverse), so that the ratio shows what the helpers, the key handling and the record
// add. Issuing also counts the serial number, written through to the user defaults each time.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/TemporaryHome.h"
#include "webservice/TovrinAgentAuthenticator.h"

namespace {

using Auth = TovrinAgentAuthenticator;

constexpr std::size_t kRecordLength = 49;
const char* const kDeviceId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";  // 36 bytes, the longest

void prepare() {
    useTemporaryHome();
    Auth::masterEncryptionKey();
}

Bytes record() {
    Bytes bytes(kRecordLength, 0);
    bytes[0] = 2;     // version
    bytes[4] = 1;     // serial number
    bytes[5] = 0x2f;  // issue time
    std::copy(kDeviceId, kDeviceId + 36, bytes.begin() + 13);
    return bytes;
}

void BM_TokenIssue(benchmark::State& state) {
    prepare();
    for (auto _ : state) benchmark::DoNotOptimize(Auth::generateAuthenticationTokenForDeviceWithName("Phone", kDeviceId));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenIssue)->UseRealTime();  // the user-defaults write is mostly waiting

void BM_TokenSeal(benchmark::State& state) {
    prepare();
    const Bytes plain = record();
    for (auto _ : state) benchmark::DoNotOptimize(Auth::authenticationTokenWithRecord(plain));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenSeal);

void BM_TokenVerify(benchmark::State& state) {
    prepare();
    const std::string token = *Auth::generateAuthenticationTokenForDeviceWithName("Phone", kDeviceId);
    for (auto _ : state) benchmark::DoNotOptimize(Auth::verifyAuthenticationToken(token, kDeviceId));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenVerify);

// --- References: the same crypto, bare ----------------------------------------------------------

struct BareKeys {
    std::array<unsigned char, 32> cipher{};
    std::array<unsigned char, 32> mac{};
    BareKeys() {
        RAND_bytes(cipher.data(), static_cast<int>(cipher.size()));
        RAND_bytes(mac.data(), static_cast<int>(mac.size()));
    }
};

// [IV 16][ciphertext 64][HMAC 32]
std::vector<unsigned char> bareSeal(const BareKeys& keys, EVP_CIPHER_CTX* context, const Bytes& plain) {
    std::vector<unsigned char> out(16 + plain.size() + 16 + 32);
    RAND_bytes(out.data(), 16);
    int length = 0;
    int tail = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, keys.cipher.data(), out.data());
    EVP_EncryptUpdate(context, out.data() + 16, &length, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, out.data() + 16 + length, &tail);
    const std::size_t sealed = 16 + static_cast<std::size_t>(length + tail);
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), keys.mac.data(), static_cast<int>(keys.mac.size()), out.data(), sealed, out.data() + sealed, &macLength);
    out.resize(sealed + macLength);
    return out;
}

bool bareOpen(const BareKeys& keys, EVP_CIPHER_CTX* context, const std::vector<unsigned char>& sealed, Bytes& plain) {
    const std::size_t body = sealed.size() - 32;
    unsigned char mac[32];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), keys.mac.data(), static_cast<int>(keys.mac.size()), sealed.data(), body, mac, &macLength);
    if (CRYPTO_memcmp(mac, sealed.data() + body, 32) != 0) return false;
    plain.resize(body);
    int length = 0;
    int tail = 0;
    EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, keys.cipher.data(), sealed.data());
    EVP_DecryptUpdate(context, plain.data(), &length, sealed.data() + 16, static_cast<int>(body - 16));
    if (EVP_DecryptFinal_ex(context, plain.data() + length, &tail) != 1) return false;
    plain.resize(static_cast<std::size_t>(length + tail));
    return true;
}

void BM_ReferenceBareSeal(benchmark::State& state) {
    const BareKeys keys;
    const Bytes plain = record();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) benchmark::DoNotOptimize(bareSeal(keys, context, plain));
    EVP_CIPHER_CTX_free(context);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceBareSeal);

void BM_ReferenceBareOpen(benchmark::State& state) {
    const BareKeys keys;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const std::vector<unsigned char> sealed = bareSeal(keys, context, record());
    Bytes plain;
    for (auto _ : state) benchmark::DoNotOptimize(bareOpen(keys, context, sealed, plain));
    EVP_CIPHER_CTX_free(context);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceBareOpen);

// --- Cookies ------------------------------------------------------------------------------------

void BM_CookieCheckFullStore(benchmark::State& state) {
    Auth authenticator;
    std::string last;
    for (std::size_t i = 0; i < Auth::cookieStoreLimit; ++i) last = authenticator.authenticationCookieForServerURL(std::nullopt)->value;
    const std::vector<HTTPCookie> cookies{{"other", "x"}, {Auth::cookieName, last}};
    for (auto _ : state) benchmark::DoNotOptimize(authenticator.haveValidAuthenticationCookie(cookies));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CookieCheckFullStore);

}  // namespace
