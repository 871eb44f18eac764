#include "evaluator/split.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace quennet::evaluator {
namespace {

const EVP_MD* sha256() {
  // Fetched once: an implicit fetch on every digest costs a provider lookup.
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return algorithm;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One digest context per thread, reused: creating one per bucket would allocate each time.
EVP_MD_CTX* thread_digest_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  return context.get();
}

}  // namespace

float split_bucket(std::string_view hash_key, std::string_view targeting_key) {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digest_length = 0;
  EVP_MD_CTX* context = thread_digest_context();
  const bool hashed = context != nullptr && EVP_DigestInit_ex2(context, sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, hash_key.data(), hash_key.size()) == 1 &&
                      EVP_DigestUpdate(context, ":", 1) == 1 &&
                      EVP_DigestUpdate(context, targeting_key.data(), targeting_key.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest, &digest_length) == 1;
  if (!hashed) {
    // Only an exhausted or broken crypto library gets here; fall back to a fresh one-shot
    // digest rather than hand out a bucket that does not belong to this user.
    std::string text;
    text.reserve(hash_key.size() + 1 + targeting_key.size());
    text.append(hash_key).append(":").append(targeting_key);
    EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha256(), nullptr);
  }
  std::uint64_t prefix = 0;
  for (int index = 0; index < 8; ++index) prefix = (prefix << 8) | digest[index];
  const double fraction = static_cast<double>(prefix) / 18446744073709551616.0;
  return static_cast<float>(fraction * 100.0);
}

std::size_t choose_allocation(std::span<const std::int32_t> weights_in_name_order, float bucket) {
  float running_sum = 0.0f;
  for (std::size_t index = 0; index < weights_in_name_order.size(); ++index) {
    running_sum += static_cast<float>(weights_in_name_order[index]);
    if (bucket < running_sum) return index;
  }
  return weights_in_name_order.empty() ? 0 : weights_in_name_order.size() - 1;
}

}  // namespace quennet::evaluator
