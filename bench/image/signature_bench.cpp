// What verifying a signed image costs (the build with signed images): the
// signature over the largest file the reader accepts, checked against a
// key directory of one trusted key, per key type. Keys and signatures are
// made in-process through OpenSSL's EVP interface.
#include "image.h"
#include "sandbox.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint8_t image[IMAGE_FILE_MAX];

// A key of the kind, its public half in DIR/key.pem, and the signature of
// the image at SIG; false when OpenSSL refuses.
bool Prepare(const char *kind, const std::string &dir, const std::string &sig) {
    EVP_PKEY *key = nullptr;
    const EVP_MD *digest = EVP_sha256();
    if (std::string(kind) == "rsa") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    } else if (std::string(kind) == "ecdsa-p256") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    } else {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        digest = nullptr;
    }
    if (key == nullptr)
        return false;
    mkdir(dir.c_str(), 0755);
    FILE *pem = fopen((dir + "/key.pem").c_str(), "w");
    bool ok = pem != nullptr && PEM_write_PUBKEY(pem, key) == 1;
    if (pem != nullptr)
        fclose(pem);
    chmod((dir + "/key.pem").c_str(), 0644);
    unsigned char signature[SIGNATURE_MAX];
    size_t length = sizeof signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ok = ok && context != nullptr &&
         EVP_DigestSignInit(context, nullptr, digest, nullptr, key) == 1 &&
         EVP_DigestSign(context, signature, &length, image, sizeof image) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    FILE *out = ok ? fopen(sig.c_str(), "w") : nullptr;
    ok = out != nullptr && fwrite(signature, 1, length, out) == length;
    if (out != nullptr)
        fclose(out);
    return ok;
}

void BM_VerifyLargestImage(benchmark::State &state, const char *kind) {
    for (size_t i = 0; i < sizeof image; ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    const std::string dir = std::string("/var/tmp/bench-keys-") + kind;
    const std::string sig = dir + ".sig";
    if (!Prepare(kind, dir, sig)) {
        state.SkipWithError("OpenSSL refused to make the key or the signature");
        return;
    }
    SignatureCheck check;
    for (auto _ : state) {
        CheckImageSignature(image, sizeof image, sig.c_str(), dir.c_str(), &check);
        if (check.Result != SIGNATURE_GOOD)
            state.SkipWithError(check.Problem);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sizeof image));
}
BENCHMARK_CAPTURE(BM_VerifyLargestImage, rsa2048, "rsa")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyLargestImage, ecdsa_p256, "ecdsa-p256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyLargestImage, ed25519, "ed25519")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (sandbox::Enter() != 0)
        return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
