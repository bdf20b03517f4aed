// Gateway packet framing: a 4-byte little-endian n (the UTF-8 type name's
// length plus one), the name, a NUL byte, then the serialised message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zx::codec {

// Bytes of the header (length field, name, terminator) for a name of
// name_len bytes, or nullopt when n would not fit 32 bits.
std::optional<std::size_t> packet_header_length(std::size_t name_len);

// Writes the header for the name to out (packet_header_length bytes).
void write_packet_header(const char* name, std::size_t name_len, std::uint8_t* out);

// Offset of the body in a packet of n bytes: 4 + the length field (read from
// the bytes there are; fewer than four read as zero-extended), computed in 64
// bits and clamped to n, so the body is [offset, n) and never reaches outside.
std::size_t packet_body_offset(const std::uint8_t* packet, std::size_t n);

}  // namespace zx::codec
