/*
 * Trims, cuts, splits and joins text and converts numbers out of it. The helpers build on one
 * another: Trim runs TrimLeft and then TrimRight, Split passes each piece through Trim,
 * CompactLine drops blanks before it cuts at the semicolon, and both TextWithNumber overloads go
 * through BuildText. RemoveBlanks and ReplaceExtension edit their argument, Split appends to the
 * caller's vector, and the others return a new string and leave their input as it was.
 */
#include "strhelpers.h"

#include <charconv>

namespace hexlink {

const std::string WhitespaceChars(" \n\r\t\f\v");
const std::string CommentMarker("#");

std::string TrimLeft(const std::string &text) {
  const size_t first = text.find_first_not_of(WhitespaceChars);
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TrimRight(const std::string &text, const std::string &charSet) {
  const size_t last = text.find_last_not_of(charSet);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string Trim(const std::string &text) { return TrimRight(TrimLeft(text), WhitespaceChars); }

std::string RemoveBlanks(std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out.push_back(c);
  text = out;
  return out;
}

std::string CutAtSemicolon(const std::string &text) { return text.substr(0, text.find(';')); }

std::string CompactLine(const std::string &text) {
  std::string line(text);
  return CutAtSemicolon(RemoveBlanks(line));
}

void Split(const std::string &text, std::vector<std::string> &pieces, const std::string &delimiters) {
  if (delimiters.empty()) return;
  // With ' ' among the delimiters, "a b" becomes "a b " and yields both a and b; with only ',' the
  // text "a,b" yields just a.
  const std::string work = text + ' ';
  size_t start = 0;
  size_t p = work.find_first_of(delimiters, start);
  while (p != std::string::npos) {
    std::string piece = Trim(work.substr(start, p - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = p + 1;
    p = start < work.size() ? work.find_first_of(delimiters, start) : std::string::npos;
  }
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &text, const std::string &suffix) {
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string StripComment(const std::string &text) {
  size_t cut = text.find("//");
  if (cut == std::string::npos) cut = text.find_first_of(CommentMarker);
  return cut == std::string::npos ? text : text.substr(0, cut);
}

void ReplaceExtension(std::string &path, const std::string &extension) {
  const size_t slash = path.find_last_of('/');
  const size_t componentStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A dot in a folder name does not count: in "a.b/c" the last dot is at 1 and the last component
  // starts at 4, so the path stays as it is.
  if (dot == std::string::npos || dot < componentStart) return;
  path.replace(dot + 1, extension.size(), extension);
}

std::string ReplaceAll(const std::string &text, const std::string &pattern, const std::string &replacement) {
  // An empty pattern is found at every position without moving from forward, so the loop below
  // would never end.
  if (pattern.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t hit = text.find(pattern); hit != std::string::npos; hit = text.find(pattern, from)) {
    out.append(text, from, hit - from).append(replacement);
    from = hit + pattern.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string TextWithNumber(const std::string &text, int32_t number) { return BuildText(text, number); }
std::string TextWithNumber(const std::string &text, uint64_t number) { return BuildText(text, number); }

uint64_t StringToU64(const std::string &text, bool &error) {
  error = false;
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // The hexadecimal set has to admit the x of the prefix, so "0x1x2" passes this filter; the
  // conversion then stops at the second x and the end check reports it with value 1.
  const char *allowed = hex ? "abcdefABCDEF01234567890xX" : "0123456789";
  if (text.find_first_not_of(allowed) != std::string::npos) {
    error = true;
    return 0;
  }
  const char *first = text.data() + (hex ? 2 : 0);
  const char *last = text.data() + text.size();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
  // Reached by "" and a bare "0x", which leave no digits to convert, and by numbers above 64 bits.
  if (ec != std::errc()) {
    error = true;
    return 0;
  }
  if (end != last) error = true;
  return value;
}

}  // namespace hexlink
