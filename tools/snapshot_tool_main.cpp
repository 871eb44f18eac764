// quennet_snapshot_tool: makes signing keys and signed bootstrap snapshots for edges.
//
//   quennet_snapshot_tool keygen KEY_FILE
//       Makes a new Ed25519 key, writes its 32-byte seed in Base64 to KEY_FILE (created with mode
//       0600; an existing file is never replaced) and prints the key's trusted-key entry,
//       "<key_id>:<base64 public key>", for the edges' snapshot.trusted_keys.
//   quennet_snapshot_tool trusted-key KEY_FILE
//       Prints the trusted-key entry of an existing key.
//   quennet_snapshot_tool sign KEY_FILE DATA_FILE TEAM_ID OUTPUT [GENERATED_AT_UNIX_MS]
//       Writes to OUTPUT a signed snapshot of the flags and clients of team TEAM_ID in DATA_FILE (the
//       example backend's JSON form, tools/example_data.hpp). Each client is exported with the
//       SHA-256 of its secret, never the secret. The generation time defaults to now.
//   quennet_snapshot_tool sign-payload KEY_FILE PAYLOAD_FILE OUTPUT
//       Signs an EdgeSnapshot that another program encoded: PAYLOAD_FILE holds its bytes.
//
// The file format is described in the README ("Signed bootstrap snapshots").

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <sodium.h>

#include "bootstrap/signature.hpp"
#include "crypto/crypto.hpp"
#include "example_data.hpp"
#include "proto/messages.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "state/wall_time.hpp"
#include "text/text.hpp"

namespace {

using namespace quennet;

int usage() {
  std::cerr << "usage: quennet_snapshot_tool keygen KEY_FILE\n"
               "       quennet_snapshot_tool trusted-key KEY_FILE\n"
               "       quennet_snapshot_tool sign KEY_FILE DATA_FILE TEAM_ID OUTPUT [GENERATED_AT_UNIX_MS]\n"
               "       quennet_snapshot_tool sign-payload KEY_FILE PAYLOAD_FILE OUTPUT\n";
  return 2;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  file.close();
  return static_cast<bool>(file);
}

std::string trusted_key_entry(const bootstrap::PublicKey& key) {
  return bootstrap::trusted_key_id(key) + ":" + base64(key);
}

std::optional<bootstrap::KeyPair> read_key(const std::string& path) {
  auto text = read_file(path);
  if (!text) {
    std::cerr << "cannot read " << path << "\n";
    return std::nullopt;
  }
  auto seed = crypto::base64_decode_strict(text::trim_white_space(*text));
  if (!seed || seed->size() != 32) {
    std::cerr << path << ": not a key made by keygen (the Base64 of a 32-byte seed)\n";
    return std::nullopt;
  }
  return bootstrap::key_pair_from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
}

int keygen(const std::string& path) {
  const bootstrap::KeyPair pair = bootstrap::generate_key_pair();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  const std::string text = base64(std::span<const std::uint8_t>(pair.secret_key.data(), 32)) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  sodium_memzero(const_cast<char*>(text.data()), text.size());
  if (::close(fd) != 0 || !written) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  std::cout << trusted_key_entry(pair.public_key) << "\n";
  return 0;
}

int write_signed(const bootstrap::KeyPair& pair, std::string payload, const std::string& output) {
  const bootstrap::Signature signature = bootstrap::sign_snapshot_payload(pair.secret_key, payload);
  corvel::SignedEdgeSnapshot envelope;
  envelope.payload = std::move(payload);
  envelope.alg = std::string(bootstrap::signature_algorithm);
  envelope.key_id = bootstrap::trusted_key_id(pair.public_key);
  envelope.signature.assign(signature.begin(), signature.end());
  if (!write_file(output, snapshot_file::encode_signed_edge_snapshot(envelope))) {
    std::cerr << "cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

int sign(const std::string& key_path, const std::string& data_path, const std::string& team, const std::string& output,
         std::optional<std::int64_t> generated_at_ms) {
  auto pair = read_key(key_path);
  if (!pair) return 1;
  std::string error;
  auto data = tools::read_example_data(data_path, error);
  if (!data) {
    std::cerr << error << "\n";
    return 1;
  }
  corvel::EdgeSnapshot document;
  document.team_id = team;
  document.generated_at_unix_ms = generated_at_ms.value_or(state::unix_now_ms(std::chrono::system_clock::now()));
  document.source = "quennet_snapshot_tool";
  for (auto& feature : data->flags) {
    if (feature.team_id == team) document.features.push_back(std::move(feature));
  }
  for (auto& client : data->clients) {
    if (client.info.team_id != team) continue;
    corvel::ExportedClient exported;
    exported.api_key_hash = crypto::sha256_hex(client.secret);
    exported.client_info = std::move(client.info);
    document.clients.push_back(std::move(exported));
  }
  if (document.features.empty() && document.clients.empty()) {
    std::cerr << data_path << " holds no flag and no client of team '" << team << "'\n";
    return 1;
  }
  if (int failed = write_signed(*pair, snapshot_file::encode_edge_snapshot(document), output)) return failed;
  std::cerr << "signed " << document.features.size() << " flag(s) and " << document.clients.size()
            << " client(s) of team '" << team << "' with " << bootstrap::trusted_key_id(pair->public_key) << " into "
            << output << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "keygen" && argc == 3) return keygen(argv[2]);
  if (command == "trusted-key" && argc == 3) {
    auto pair = read_key(argv[2]);
    if (!pair) return 1;
    std::cout << trusted_key_entry(pair->public_key) << "\n";
    return 0;
  }
  if (command == "sign" && (argc == 6 || argc == 7)) {
    std::optional<std::int64_t> generated_at;
    if (argc == 7) {
      try {
        std::size_t used = 0;
        generated_at = std::stoll(argv[6], &used);
        if (used != std::string(argv[6]).size() || *generated_at < 1) throw std::invalid_argument("range");
      } catch (const std::exception&) {
        std::cerr << "GENERATED_AT_UNIX_MS must be a positive number of milliseconds\n";
        return 2;
      }
    }
    return sign(argv[2], argv[3], argv[4], argv[5], generated_at);
  }
  if (command == "sign-payload" && argc == 5) {
    auto pair = read_key(argv[2]);
    if (!pair) return 1;
    auto payload = read_file(argv[3]);
    if (!payload) {
      std::cerr << "cannot read " << argv[3] << "\n";
      return 1;
    }
    return write_signed(*pair, std::move(*payload), argv[4]);
  }
  return usage();
}
