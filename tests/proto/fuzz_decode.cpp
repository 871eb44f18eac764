// libFuzzer target for the corvel decoders. The first byte picks the message type, the
// rest is the message body. Decoding must never crash or read out of bounds, a failure must
// carry the usual text, and decode -> encode -> decode must give the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_types.hpp"
#include "proto/codec.hpp"

namespace {

using namespace quennet::corvel;

template <class M>
void check(std::string_view bytes) {
    auto first = decode<M>(bytes);
    if (!first) {
        if (first.error().text().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
        return;
    }
    std::string encoded;
    encode(*first, encoded);
    if (encoded.size() != encoded_len(*first)) std::abort();
    auto second = decode<M>(encoded);
    if (!second) std::abort();
    std::string again;
    encode(*second, again);
    if (again != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    quennet::corvel::testing::with_message_type(data[0], [&]<class M>() { check<M>(body); });
    return 0;
}
