// Byte-string helpers shared by the register maps, their .ini companions and
// the register scripts. Byte-wise, locale-free, stateless.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace hexlink {

// Blank, line feed, carriage return, tab, form feed, vertical tab.
extern const std::string WhitespaceChars;
extern const std::string CommentMarker;

std::string TrimLeft(const std::string &text);
std::string Trim(const std::string &text);
std::string TrimRight(const std::string &text, const std::string &charSet);

// Removes every ' ' in place (other whitespace stays) and returns a copy.
std::string RemoveBlanks(std::string &text);
std::string CutAtSemicolon(const std::string &text);
std::string CompactLine(const std::string &text);

// Appends the trimmed, non-empty pieces of text that end at a delimiter.
// Text after the last delimiter is not taken (a trailing blank is added first,
// so a delimiter set holding ' ' also takes the final piece).
void Split(const std::string &text, std::vector<std::string> &pieces, const std::string &delimiters);

bool StartsWith(const std::string &text, const std::string &prefix);
bool EndsWith(const std::string &text, const std::string &suffix);
std::string StripComment(const std::string &text);

// Replaces the extension of the last path component in place; a last component
// without '.' leaves the path unchanged.
void ReplaceExtension(std::string &path, const std::string &extension);

// Replaces every non-overlapping occurrence of pattern, left to right. The
// pattern is taken literally (the one use replaces blanks).
std::string ReplaceAll(const std::string &text, const std::string &pattern, const std::string &replacement);

template <typename... Parts>
std::string BuildText(const Parts &...parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

std::string TextWithNumber(const std::string &text, int32_t number);
std::string TextWithNumber(const std::string &text, uint64_t number);

// Decimal, or hexadecimal after "0x"/"0X"; nothing else. error is set for any
// other character, an empty or overflowing number, or trailing garbage (then
// the value of the converted leading part is returned).
uint64_t StringToU64(const std::string &text, bool &error);

}  // namespace hexlink
