// Golden bytes written as hex text ("0f5aadde 14000000 ..."; blanks ignored).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> hex_bytes(const std::string &hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ' && c != '\n') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}
