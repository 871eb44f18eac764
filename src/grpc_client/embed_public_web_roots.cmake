# Turns the PEM bundle INPUT into OUTPUT, a C++ source holding its bytes, so that the program
# carries its own public web roots and never reads the system's certificate store at run time.
file(READ "${INPUT}" contents HEX)
string(LENGTH "${contents}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${contents}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace quennet::grpc_client::detail {\n"
  "extern const unsigned char public_web_roots_bytes[] = {\n${bytes}0x00};\n"
  "extern const std::size_t public_web_roots_size = ${size};\n"
  "}  // namespace quennet::grpc_client::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
