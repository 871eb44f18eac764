// Writes the seed corpus of the fuzz target: random valid messages of every type, each
// prefixed with the byte that selects its type.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "corvel_fields.hpp"
#include "fuzz_types.hpp"
#include "proto/codec.hpp"

// Returns 2 on wrong arguments, 1 when a seed file cannot be written, and 0 otherwise. The fixed
// seed makes the corpus repeatable from run to run.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    quennet::corvel::testing::RandomMessages random(20240611);
    // Because `type` stays below the type count, the prefix byte equals the index, and the fuzz
    // target's modulo maps it back to the same type.
    for (std::size_t type = 0; type < quennet::corvel::testing::fuzzed_message_count; ++type) {
        for (int sample = 0; sample < 4; ++sample) {
            // The selector byte goes first; encode appends the message body after it.
            std::string bytes(1, static_cast<char>(type));
            quennet::corvel::testing::with_message_type(
                static_cast<std::uint8_t>(type), [&]<class M>() { quennet::corvel::encode(random.make<M>(), bytes); });
            // Files are named seed-<type>-<sample>, so seed-3-0 through seed-3-3 hold type 3.
            // Opening a file with an existing name truncates it.
            std::ofstream out(directory / ("seed-" + std::to_string(type) + "-" + std::to_string(sample)),
                              std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Checked after the write, so it catches both a failed open and a failed write.
            if (!out) {
                std::cerr << "cannot write the corpus in " << directory << "\n";
                return 1;
            }
        }
    }
    return 0;
}
