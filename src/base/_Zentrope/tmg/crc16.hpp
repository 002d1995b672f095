// CRC-16 with the polynomial 0x1021, most significant bit first, no
// reflection and no final XOR: CRC-16/XMODEM from start value 0,
// CRC-16/CCITT-FALSE from 0xFFFF. The data storage images carry it.
#pragma once

#include <cstdint>
#include <span>

namespace zentrope::tmg {

// The table-free shift-and-XOR form, one byte at a time. Only the low 16
// bits of the running value carry into the next byte, so a wider start
// value acts as its low 16 bits.
constexpr std::uint16_t crc16Xmodem(std::span<const std::uint8_t> data, std::uint32_t start = 0xFFFF) {
  std::uint32_t crc = start & 0xFFFF;
  for (const std::uint8_t byte : data) {
    std::uint32_t t = ((crc >> 8) ^ byte) & 0xFF;
    t ^= t >> 4;
    crc = ((crc << 8) ^ (t << 12) ^ (t << 5) ^ t) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(crc);
}

}  // namespace zentrope::tmg
