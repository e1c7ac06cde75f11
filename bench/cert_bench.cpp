// Certificate material: the key pair made inside the page's certificate request (it runs
// on the main thread while the page waits), the request itself and one signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/cert/CaHandle.h"
#include "platform/foundation/sandbox.h"

namespace {

void BM_GenerateKeyPair2048e3(benchmark::State& state) {
  for (auto _ : state) {
    RSAKey key = CaHandle::generateKeyPair();
    if (!key) state.SkipWithError("key generation failed");
    benchmark::DoNotOptimize(key.get());
  }
}
BENCHMARK(BM_GenerateKeyPair2048e3)->Unit(benchmark::kMillisecond)->Iterations(30);

// The whole request: key pair, signed request, key into the secret store, csr.pem.
void BM_SetPassWord(benchmark::State& state) {
  char tmpl[] = "/tmp/kuvo-cert-bench-XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  plat::Sandbox::setRoot(dir);
  CaHandle ca;
  for (auto _ : state) {
    auto req = ca.setPassWord("bench");
    if (!req || req->empty()) state.SkipWithError("no request");
  }
  plat::Sandbox::setRoot({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SetPassWord)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SignMd5Rsa2048(benchmark::State& state) {
  RSAKey key = CaHandle::generateKeyPair();
  if (!key) {
    state.SkipWithError("key generation failed");
    return;
  }
  const std::string data(256, 'd');
  for (auto _ : state) {
    EVP_PKEY_up_ref(key.get());
    std::string sig = CaHandle::sign(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     RSAKey(key.get()));
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_SignMd5Rsa2048)->Unit(benchmark::kMicrosecond);

}  // namespace
