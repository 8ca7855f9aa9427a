/*
 * Turns an XML register map and its .ini companion into a tree of named items plus comms settings.
 * Load reads the file, and LoadFromBuffer measures the nesting before it lets the parser run. The
 * Walk methods then descend from component to block, register and field, each creating its item
 * when the name element is met. A malformed number travels as an exception up to LoadFromBuffer,
 * and a failed load leaves its text in lastError. The .ini is read only after the map has loaded.
 */
#include "regmapxml.h"

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "LastErrorStack.h"
#include "TraceLog.h"
#include "strhelpers.h"
#include "regular_file.h"

namespace hexlink {

using fileio::FileRead;
using fileio::ReadRegularFile;

static const int kTraceLevel = 1024;

namespace {

constexpr const char *kCorruptPrefix = "Error could not load map file (may be corrupted or not compliant) ";

// A file the host named, as its user must look for it: a relative path with
// the working folder it starts from.
std::string NamedFile(const std::string &path) {
  // An absolute path already says where to look. When the working folder cannot be read, the bare
  // path is returned rather than a second error.
  if (!path.empty() && path.front() == '/') return path;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  return error ? path : path + " (working directory " + folder.string() + ")";
}

// Compares the whole qualified name, prefix included, so a map that uses another prefix than
// "spirit:" for the same elements is not recognised.
bool Is(const rapidxml::xml_node<> *node, std::string_view name) {
  return std::string_view(node->name(), node->name_size()) == name;
}

// Copies the text, so items built from it outlive the parse buffer the node points into.
std::string Value(const rapidxml::xml_node<> *node) { return std::string(node->value(), node->value_size()); }

// Character classes of the XML parser.
bool IsXmlSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// These two classes have to match the parser's own; otherwise the depth scan would split tags
// differently and count another nesting than the parser meets.
bool IsNodeNameChar(char c) { return !IsXmlSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0'; }
bool IsAttributeNameChar(char c) {
  return !IsXmlSpace(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!' && c != '\0';
}

// Position after the first occurrence of end at or after p, or null at the end of the text.
const char *SkipPast(const char *p, const char *end) {
  // The comparison stops at the text's terminator, so a marker cut off at the end of the text is
  // not found and nothing behind it is read.
  const size_t length = std::strlen(end);
  for (; *p; ++p)
    if (std::strncmp(p, end, length) == 0) return p + length;
  return nullptr;
}

// An internal subset in square brackets may hold '>' characters, so brackets are counted and
// skipped as a whole: in "a [<!ELEMENT b ANY>]>" only the last '>' ends the declaration.
const char *SkipDoctype(const char *p) {
  while (*p != '>') {
    if (*p == '\0') return nullptr;
    if (*p == '[') {
      ++p;
      for (int level = 1; level > 0; ++p) {
        if (*p == '\0') return nullptr;
        if (*p == '[') ++level;
        if (*p == ']') --level;
      }
    } else {
      ++p;
    }
  }
  return p + 1;
}

// Scans one start tag from its name on; returns the position after it, or null
// where the parser would reject it. selfClosing tells "<a/>" from "<a>".
const char *SkipStartTag(const char *p, bool &selfClosing) {
  if (!IsNodeNameChar(*p)) return nullptr;
  while (IsNodeNameChar(*p)) ++p;
  while (IsXmlSpace(*p)) ++p;
  // Each round takes one name="value" pair. Whitespace is allowed around the '=' and after the
  // value, but the value itself is required.
  while (IsAttributeNameChar(*p)) {
    while (IsAttributeNameChar(*p)) ++p;
    while (IsXmlSpace(*p)) ++p;
    if (*p != '=') return nullptr;
    ++p;
    while (IsXmlSpace(*p)) ++p;
    // Only the same quote character closes the value, so the other quote, '<' and '>' are plain
    // text in it: <a b=">"> is one tag.
    const char quote = *p;
    if (quote != '"' && quote != '\'') return nullptr;
    ++p;
    while (*p && *p != quote) ++p;
    if (!*p) return nullptr;
    ++p;
    while (IsXmlSpace(*p)) ++p;
  }
  selfClosing = p[0] == '/' && p[1] == '>';
  if (selfClosing) return p + 2;
  return *p == '>' ? p + 1 : nullptr;
}

}  // namespace

// Counts in a loop rather than by recursion, so the check itself cannot exhaust the stack on a
// deep document. "<a><b/><c></c></a>" gives 2: the self-closing b adds no level, while c inside a
// does. At malformed text the scan stops and returns the deepest level seen up to there.
size_t XmlNestingDepth(const char *p) {
  if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF)
    p += 3;
  size_t depth = 0, deepest = 0;
  while (p) {
    // Outside the root only whitespace may stand between nodes; any other character ends the scan.
    if (depth == 0) {
      while (IsXmlSpace(*p)) ++p;
      if (*p != '<') break;
    } else {
      while (*p && *p != '<') ++p;  // character data
      if (!*p) break;
    }
    ++p;
    // A closing tag lowers the depth without comparing its name with the opening one. At depth 0
    // it falls through to SkipStartTag, which refuses the '/' and ends the scan.
    if (depth > 0 && *p == '/') {
      ++p;
      while (IsNodeNameChar(*p)) ++p;
      while (IsXmlSpace(*p)) ++p;
      if (*p != '>') break;
      ++p;
      --depth;
    } else if (*p == '?') {
      p = SkipPast(p + 1, "?>");
    } else if (*p == '!') {
      // Comments, CDATA sections and a DOCTYPE may contain '<' or '>' as text, so each is skipped
      // up to its own end marker and nothing in it is counted. A skip that finds no end returns
      // null, which ends the loop.
      if (p[1] == '-' && p[2] == '-')
        p = SkipPast(p + 3, "-->");
      else if (std::strncmp(p + 1, "[CDATA[", 7) == 0)
        p = SkipPast(p + 8, "]]>");
      else if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && IsXmlSpace(p[8]))
        p = SkipDoctype(p + 9);
      else
        p = SkipPast(p + 1, ">");
    } else {
      bool selfClosing = false;
      p = SkipStartTag(p, selfClosing);
      if (p && !selfClosing && ++depth > deepest) deepest = depth;
    }
  }
  return deepest;
}

Regmapxml::Regmapxml() = default;

Regmapxml::~Regmapxml() { Clear(); }

RegmapxmlItem *Regmapxml::CreateItem(const std::string &name, REGMAPXML_ITEM_TYPE type, RegmapxmlItem *parent) {
  // The unique_ptr keeps the item at a fixed address while the vector grows, so parent, next and
  // itemList can hold plain pointers. They stay valid until Clear().
  owned.push_back(std::make_unique<RegmapxmlItem>());
  RegmapxmlItem *item = owned.back().get();
  item->name = name;
  item->type = type;
  item->parent = parent;
  BuildFullName(*item);
  // Appends to a linked list that runs in the same creation order as itemList.
  if (lastItem)
    lastItem->next = item;
  else
    firstItem = item;
  lastItem = item;
  itemList.push_back(item);
  return item;
}

// Climbs to the root, then joins the names from there with dots and replaces spaces: device "My
// Dev", group "CORE" and register "CTRL REG" give "My_Dev.CORE.CTRL_REG". The item's own name
// keeps its spaces. It has to be called again whenever the name changes, as SizeStep does.
void Regmapxml::BuildFullName(RegmapxmlItem &item) {
  std::vector<const RegmapxmlItem *> ancestors;
  for (const RegmapxmlItem *p = item.parent; p; p = p->parent) ancestors.push_back(p);
  std::string full;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (it != ancestors.rbegin()) full += '.';
    full += (*it)->name;
  }
  if (!ancestors.empty()) full += '.';
  full += item.name;
  item.fullName = ReplaceAll(full, " ", "_");
  HEXLINK_TRACE(" Full Name Path: '", item.fullName, "' length= ", item.fullName.size(), "\n");
}

// Destroying the owned items invalidates each pointer handed out before, so the lists and the
// walk's pointers are reset with them.
void Regmapxml::Clear() {
  itemList.clear();
  firstItem = lastItem = nullptr;
  owned.clear();
  params.clear();
  currentGroup = currentRegister = currentField = currentParent = device = nullptr;
}

// Returns the error code so that a caller can store the text and leave in one statement.
int64_t Regmapxml::SetError(const std::string &text) {
  lastError = text;
  return kLoaderError;
}

const std::string *Regmapxml::GetCommsParam(const std::string &section, size_t index) const {
  // An empty section name stands for "DEFAULT", the section LoadIniFromStream starts in. The
  // returned pointer leads into the stored list and is valid only until the parameters change.
  const auto it = params.find(section.empty() ? "DEFAULT" : section);
  if (it == params.end() || index >= it->second.size()) return nullptr;
  return &it->second[index];
}

int64_t Regmapxml::GetCommsParamsCount(const std::string &section, uint32_t &count) const {
  const auto it = params.find(section.empty() ? "DEFAULT" : section);
  // An unknown section is not an error; it counts as having no parameters.
  count = it == params.end() ? 0 : static_cast<uint32_t>(it->second.size());
  return 0;
}

// ---------------------------------------------------------------- XML map

namespace {

// A number of the map that is not wholly a number: the load is refused, since
// a register left at 0 could alias another one.
struct BadNumber : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An element met before the name element that creates its item has no item
// to act on; it is reported and skipped.
void ReportMisplaced(const rapidxml::xml_node<> *element, const char *owner) {
  const std::string name(element->name(), element->name_size());
  SetUserErrorF("Element %s before the name of its %s is ignored ", name.c_str(), owner);
}

}  // namespace

int64_t Regmapxml::Load(const std::string &path, bool withIni) {
  HEXLINK_TRACE("Load ", path, "\n");
  std::vector<char> buffer;
  std::string failure;
  switch (ReadRegularFile(path, kMaxFileBytes, buffer, failure)) {
    case FileRead::kOpenFailed: return SetError("Could not find map file " + NamedFile(path) + " : " + failure);
    case FileRead::kRefused: return SetError("Could not load map file " + NamedFile(path) + " : " + failure);
    case FileRead::kRead: break;
  }
  // The parser works on zero-terminated text, which the bytes of a file do not provide.
  buffer.insert(buffer.end(), 4, '\0');
  // Only used to name the file in number errors, and cleared after the parse so that a later load
  // from memory does not name it.
  source = path;
  const int64_t result = LoadFromBuffer(buffer);
  source.clear();
  // The items hold copies of their texts, so the buffer can go before the .ini is read; the swap
  // gives back the memory, which clear() would keep.
  std::vector<char>().swap(buffer);
  // A failing .ini makes the whole call fail, although the items of the map are already in place.
  if (result == 0 && withIni) return LoadIni(path);
  return result;
}

// Throws instead of returning an error, so the Walk methods need no status checks. It must run
// inside the try block of LoadFromBuffer, which turns the exception into lastError.
uint64_t Regmapxml::Number(const std::string &element, const std::string &value) const {
  bool error = false;
  const uint64_t number = StringToU64(value, error);
  if (error) throw BadNumber(BadNumberText(element, value));
  return number;
}

// For the value "12q" of spirit:size in map.xml the text reads "Could not convert value from : 12q
// of spirit:size in map.xml"; without a source the last part is left out.
std::string Regmapxml::BadNumberText(const std::string &element, const std::string &value) const {
  return "Could not convert value from : " + value + " of " + element + (source.empty() ? "" : " in " + source);
}

int64_t Regmapxml::LoadFromBuffer(std::vector<char> &buffer) {
  Clear();
  // Has to come before text is taken, since push_back may move the buffer. An empty buffer becomes
  // an empty, terminated text.
  if (buffer.empty() || buffer.back() != '\0') buffer.push_back('\0');
  char *text = buffer.data();
  if (buffer.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text += 3;
  int64_t result = 0;
  try {
    // The parser recurses once per open element: refuse what would exhaust the stack.
    if (XmlNestingDepth(text) > kMaxXmlDepth) {
      result = SetError(std::string(kCorruptPrefix) + "elements nested deeper than " + std::to_string(kMaxXmlDepth));
    } else {
      // Parses in place: the parser writes terminators and expanded entities into the buffer,
      // which is why it must be modifiable and must outlive the nodes.
      document.parse<0>(text);
      if (const rapidxml::xml_node<> *first = document.first_node())
        HEXLINK_TRACE("Name of my first node is: ", std::string(first->name(), first->name_size()), "\n");
      // Only component elements are walked, and the first failing one ends the loop.
      for (rapidxml::xml_node<> *node = document.first_node(); node && result == 0; node = node->next_sibling())
        if (Is(node, "spirit:component")) result = WalkComponent(node);
    }
  } catch (const BadNumber &e) {
    result = SetError(e.what());
  } catch (const std::exception &e) {
    result = SetError(std::string(kCorruptPrefix) + e.what());
  }
  document.clear();  // its nodes point into the buffer
  // These serve the walk alone; device is kept, as the root of the finished tree.
  currentGroup = currentRegister = currentField = currentParent = nullptr;
  return result;
}

// The only failure returned from here is a second device name; bad numbers below leave as
// exceptions.
int64_t Regmapxml::WalkComponent(rapidxml::xml_node<> *component) {
  HEXLINK_TRACE("Parse device :\n");
  for (rapidxml::xml_node<> *child = component->first_node(); child; child = child->next_sibling()) {
    if (Is(child, "spirit:name")) {
      // The device stays set until Clear(), so a second name is refused whether it comes in the
      // same component or in another one.
      if (device) {
        // Printed whatever the file's trace level is.
        TraceLog(0, __LINE__, __FILE__, "Oupps DEvice already defined\n");
        SetError("Oupps DEvice already defined");
        return -1;
      }
      device = CreateItem(Value(child), REGMAPXML_ITEM_TYPE_DEVICE, nullptr);
      HEXLINK_TRACE("Device Name : '", device->name, "'\n");
      currentParent = device;
    } else if (Is(child, "spirit:memoryMaps")) {
      // Groups need the device as their parent, so memory maps that precede the name are reported
      // and skipped.
      if (!device) {
        ReportMisplaced(child, "component");
        continue;
      }
      HEXLINK_TRACE("Parse MemoryMaps :\n");
      for (rapidxml::xml_node<> *map = child->first_node(); map; map = map->next_sibling()) {
        if (!Is(map, "spirit:memoryMap")) continue;
        HEXLINK_TRACE("Parse MemoryMap:\n");
        for (rapidxml::xml_node<> *block = map->first_node(); block; block = block->next_sibling()) {
          if (!Is(block, "spirit:addressBlock")) continue;
          WalkBlock(block, nullptr);
          currentParent = device;
        }
      }
    }
  }
  return 0;
}

// A block's registers and nested blocks belong to the block's own group, in
// whatever order they come; a nested block's parent is its enclosing block.
void Regmapxml::WalkBlock(rapidxml::xml_node<> *block, RegmapxmlItem *enclosingGroup) {
  HEXLINK_TRACE("Parse Group:\n");
  RegmapxmlItem *group = nullptr;
  for (rapidxml::xml_node<> *child = block->first_node(); child; child = child->next_sibling()) {
    if (Is(child, "spirit:name")) {
      // A top-level block passes no enclosing group and hangs directly under the device.
      group = CreateItem(Value(child), REGMAPXML_ITEM_TYPE_GROUP, enclosingGroup ? enclosingGroup : device);
      HEXLINK_TRACE("  Group Name : '", group->name, "'\n");
      currentGroup = currentParent = group;
    } else if (Is(child, "spirit:register")) {
      if (!group) {
        ReportMisplaced(child, "address block");
        continue;
      }
      currentGroup = group;
      WalkRegister(child, group);
    } else if (Is(child, "spirit:baseAddress")) {
      if (!group) {
        ReportMisplaced(child, "address block");
        continue;
      }
      // Registers copy this base when their own name is read, so it reaches the registers that
      // follow it in the block.
      group->baseAddress = Number("spirit:baseAddress", Value(child));
    } else if (Is(child, "spirit:addressBlock")) {
      // The nested walk moves the current pointers to its own group, so they are put back for the
      // elements that follow. The recursion is bounded by the depth check in LoadFromBuffer.
      WalkBlock(child, group);
      currentGroup = currentParent = group;
    }
  }
}

void Regmapxml::WalkRegister(rapidxml::xml_node<> *reg, RegmapxmlItem *group) {
  HEXLINK_TRACE("Parse Register:\n");
  RegmapxmlItem *item = nullptr;
  // The dimension is held back until the end of the loop, because it multiplies a size that may
  // come later in the element, and may itself come before the name.
  bool haveDim = false;
  uint64_t dim = 0;
  for (rapidxml::xml_node<> *child = reg->first_node(); child; child = child->next_sibling()) {
    if (Is(child, "spirit:name")) {
      item = CreateItem(Value(child), REGMAPXML_ITEM_TYPE_REGISTER, group);
      HEXLINK_TRACE("  register Name : '", item->name, "'\n");
      item->baseAddress = group->baseAddress;
      currentRegister = currentParent = item;
      continue;
    }
    if (Is(child, "spirit:dim")) {
      dim = Number("spirit:dim", Value(child));
      haveDim = true;
      continue;
    }
    const bool known = Is(child, "spirit:addressOffset") || Is(child, "spirit:size") || Is(child, "spirit:access") ||
                       Is(child, "spirit:description") || Is(child, "spirit:field") || Is(child, "spirit:values") ||
                       Is(child, "spirit:enumeratedValues");
    // Elements the map model has no use for are passed over silently; only known ones that come
    // before the name are reported.
    if (!known) continue;
    if (!item) {
      ReportMisplaced(child, "register");
      continue;
    }
    if (Is(child, "spirit:field")) {
      WalkField(child, item);
      // The field became the current parent during its walk; the register takes over again for its
      // next children.
      currentParent = item;
    } else if (Is(child, "spirit:values")) {
      // Enumerations come in two forms: a spirit:values element is itself one entry, while
      // spirit:enumeratedValues wraps a list of entries.
      ReadEnumValue(child, *item);
    } else if (Is(child, "spirit:enumeratedValues")) {
      for (rapidxml::xml_node<> *value = child->first_node(); value; value = value->next_sibling())
        if (Is(value, "spirit:enumeratedValue")) ReadEnumValue(value, *item);
    } else {
      SetProperty(*item, std::string(child->name(), child->name_size()), Value(child));
    }
  }
  // Turns the element size into the size of the whole array: 4 bytes with a dim of 16 give 64.
  // Fields were created during the loop and keep the size of one element.
  if (haveDim && item) {
    uint64_t bytes = 0;
    // Checks the 64-bit product first, then the 32-bit field it must fit: 4 bytes × 1073741824 is
    // 4294967296, one more than fits, and the load is refused.
    if (__builtin_mul_overflow(uint64_t(item->size), dim, &bytes) || bytes > UINT32_MAX)
      throw BadNumber(BadNumberText("spirit:dim", std::to_string(dim)) + " (" + std::to_string(item->size) +
                      "-byte elements of " + item->fullName + " exceed 32 bits)");
    item->dataType = RegmapTypeArray;
    item->size = static_cast<uint32_t>(bytes);
  }
}

void Regmapxml::WalkField(rapidxml::xml_node<> *field, RegmapxmlItem *reg) {
  HEXLINK_TRACE("Parse SubRegister(bitfield): \n");
  RegmapxmlItem *item = nullptr;
  for (rapidxml::xml_node<> *child = field->first_node(); child; child = child->next_sibling()) {
    if (Is(child, "spirit:name")) {
      item = CreateItem(Value(child), REGMAPXML_ITEM_TYPE_BITFIELD, reg);
      HEXLINK_TRACE("  bit field name : '", item->name, "'\n");
      // Copies what the register holds at this moment, so its size and offset have to be read
      // before the field to reach it.
      item->size = reg->size;
      item->baseAddress = reg->baseAddress;
      item->offset = reg->offset;
      currentField = currentParent = item;
      continue;
    }
    const bool bitOffset = Is(child, "spirit:bitOffset"), bitWidth = Is(child, "spirit:bitWidth");
    const bool known = bitOffset || bitWidth || Is(child, "spirit:addressOffset") || Is(child, "spirit:size") ||
                       Is(child, "spirit:access") || Is(child, "spirit:description") || Is(child, "spirit:values") ||
                       Is(child, "spirit:enumeratedValues");
    if (!known) continue;
    if (!item) {
      ReportMisplaced(child, "bit field");
      continue;
    }
    if (bitOffset || bitWidth) {
      const uint64_t number = Number(bitOffset ? "spirit:bitOffset" : "spirit:bitWidth", Value(child));
      if (bitOffset) item->lsb = static_cast<uint32_t>(number);
      if (bitWidth) {
        // Counts from the lsb known so far, so the offset comes before the width: offset 4 and
        // width 3 give msb 6.
        item->msb = static_cast<uint32_t>(item->lsb + number - 1);
        // The "0" merely satisfies the number check. For a bit field SizeStep takes the width from
        // msb and lsb, and is called here for the data type and the name suffix.
        SizeStep(*item, "0");
      }
    } else if (Is(child, "spirit:values")) {
      ReadEnumValue(child, *item);
    } else if (Is(child, "spirit:enumeratedValues")) {
      for (rapidxml::xml_node<> *value = child->first_node(); value; value = value->next_sibling())
        if (Is(value, "spirit:enumeratedValue")) ReadEnumValue(value, *item);
    } else {
      SetProperty(*item, std::string(child->name(), child->name_size()), Value(child));
    }
  }
}

void Regmapxml::SetProperty(RegmapxmlItem &item, const std::string &name, const std::string &value) {
  if (name == "spirit:addressOffset") {
    item.offset = Number(name, value);
  } else if (name == "spirit:size") {
    SizeStep(item, value);
  } else if (name == "spirit:access") {
    // Any text other than the two restricted forms means read-write.
    item.access = value == "read-only" ? RegmapAccessReadOnly : value == "write-only" ? RegmapAccessWriteOnly
                                                                                      : RegmapAccessReadWrite;
  } else if (name == "spirit:description") {
    // An empty element leaves an earlier description in place.
    if (!value.empty()) item.description = value;
  }
}

namespace {

// Depends on the type codes for 16, 32 and 64 bits following their base code directly in that
// order. Other widths, such as 8 or 12, get the base code itself.
uint32_t CodeByWidth(uint32_t base, uint32_t width) {
  switch (width) {
    case 16: return base + 1;
    case 32: return base + 2;
    case 64: return base + 3;
    default: return base;
  }
}

}  // namespace

// Sets the size and bit range of a register, then derives the data type from the item's name. A
// register of 32 bits gets size 4, lsb 0 and msb 31; a bit field keeps its own range, and only its
// width is used.
void Regmapxml::SizeStep(RegmapxmlItem &item, const std::string &sizeText) {
  const uint64_t bits = Number("spirit:size", sizeText);
  uint32_t width;
  if (item.type == REGMAPXML_ITEM_TYPE_REGISTER) {
    item.size = static_cast<uint32_t>((bits / 8) % 256);
    item.lsb = 0;
    item.msb = 8 * item.size - 1;
    width = 8 * item.size;
  } else {
    width = item.msb - item.lsb + 1;
  }

  static const struct {
    const char *suffix;
    // How many characters may follow the suffix: two for the fraction bits of the fixed-point
    // types, none for the others.
    size_t after;
    uint32_t code;
    // Chooses between a code that depends on the width and one that is used as it stands; the next
    // flag marks suffixes followed by a fraction count.
    bool byWidth;
    bool fixed;
  } kSuffixes[] = {
      {"_FIXED", 2, RegmapTypeFixed, false, true}, {"_UFIXED", 2, RegmapTypeUfixed, false, true},
      {"_INT", 0, RegmapTypeInt, true, false},     {"_UINT", 0, RegmapTypeUint, true, false},
      {"_FLOAT", 0, RegmapTypeFloat, true, false},
  };
  for (const auto &s : kSuffixes) {
    const std::string suffix(s.suffix);
    const size_t pos = item.name.rfind(suffix);
    // A suffix counts only at the end of the name: "IRQ_INT_EN" has three characters after "_INT"
    // and is left alone. The order of the table does not matter, since "_UINT" does not contain
    // "_INT".
    if (pos == std::string::npos || item.name.size() - pos - suffix.size() > s.after) continue;
    if (s.fixed) {
      const std::string fraction = item.name.substr(pos + suffix.size());
      bool fractionError = false;
      item.fractionBits = static_cast<uint32_t>(StringToU64(fraction, fractionError) % 256);
      // An unreadable fraction is reported but does not fail the load; the item keeps its name and
      // the data type it had.
      if (fractionError) {
        SetUserErrorF("Could not convert value from : %s ", fraction.c_str());
        return;
      }
    }
    item.dataType = s.byWidth ? CodeByWidth(s.code, width) : s.code;
    // The suffix is cut off once the type is known: "GAIN_UFIXED8" becomes "GAIN" with 8 fraction
    // bits. The full name contains the old name and is rebuilt.
    item.name.erase(pos);
    BuildFullName(item);
    return;
  }
  // Without a type suffix the item is an unsigned integer of its width.
  item.dataType = CodeByWidth(RegmapTypeUint, width);
  BuildFullName(item);
}

void Regmapxml::ReadEnumValue(rapidxml::xml_node<> *element, RegmapxmlItem &item) {
  // The table exists only for items with at least one entry, so a null pointer means no
  // enumeration.
  if (!item.enumValues) item.enumValues = std::make_unique<RegmapEnumTable>();
  RegmapEnumValue entry;
  std::string valueText;
  for (rapidxml::xml_node<> *child = element->first_node(); child; child = child->next_sibling()) {
    if (Is(child, "spirit:name"))
      entry.name = Value(child);
    else if (Is(child, "spirit:description"))
      entry.description = Value(child);
    else if (Is(child, "spirit:value"))
      valueText = Value(child);
  }
  // Converted after the loop because name, description and value may come in any order. A bad
  // value throws before the entry is added.
  entry.value = Number("spirit:value", valueText);
  item.enumValues->push_back(std::move(entry));
}

// ---------------------------------------------------------------- .ini companion

int64_t Regmapxml::ExtractQuoted(const std::string &line, std::string &value) {
  // Takes everything between the first and the last quote, so quotes inside the value survive. A
  // single quote or none is an error that leaves value untouched, while "" gives an empty value.
  const size_t first = line.find('"');
  const size_t last = line.rfind('"');
  if (first == std::string::npos || last <= first) return SetError("could not parse enclosed parameter");
  value = line.substr(first + 1, last - first - 1);
  return 0;
}

int64_t Regmapxml::LoadIni(const std::string &mapPath) {
  std::string iniPath(mapPath);
  ReplaceExtension(iniPath, "ini");
  std::error_code ec;
  if (!std::filesystem::exists(iniPath, ec)) {
    // exists() also returns false without an error code when the file is simply not there, so a
    // reason is supplied for the message.
    const std::error_code why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return SetError("Could not load ini file " + NamedFile(iniPath) + " : " + why.message());
  }
  std::vector<char> bytes;
  std::string failure;
  // One that exists but cannot be opened reads as empty.
  if (ReadRegularFile(iniPath, kMaxFileBytes, bytes, failure) == FileRead::kRefused)
    return SetError("Could not load ini file " + NamedFile(iniPath) + " : " + failure);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  const int64_t result = LoadIniFromStream(in, iniPath);
  // The model's address stays 0 without the line; maps reached over SPI or
  // virtual registers have no bus address.
  if (result == 0 && deviceAddressLine == 0)
    TraceLog(0, __LINE__, __FILE__, "No $DEVICE_ADDRESS in ", iniPath, ": device address ", deviceAddress, "\n");
  return result;
}

int64_t Regmapxml::LoadIniFromStream(std::istream &in, const std::string &name) {
  // Parameters that come before the first #IF line belong to this section, which is also the one
  // an empty section name looks up.
  std::string section = "DEFAULT";
  std::string raw;
  size_t n = 0;
  // Line numbers start at 1, so 0 afterwards means that no address line was read; LoadIni tests
  // for that.
  deviceAddressLine = 0;
  const auto where = [&] { return (name.empty() ? std::string(" at") : " in " + name) + " line " + std::to_string(n); };
  while (std::getline(in, raw)) {
    // Blank lines are counted too, so the number in a message matches the one an editor shows.
    ++n;
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    std::string value;
    bool error = false;
    if (StartsWith(line, "$TORVANE_BURST_MEMORY")) {
      // A burst size without quotes is skipped and the former value stays, whereas a quoted one
      // that is not a number ends the load.
      if (ExtractQuoted(line, value) != 0) continue;
      const uint64_t number = StringToU64(value, error);
      if (error) return SetError("Could nod convert burst size value for tag $TORVANE_BURST_MEMORY");
      burstSize = number;
    } else if (StartsWith(line, "$DEVICE_ADDRESS")) {
      // Address 0 is the general call: an address that cannot be read is refused, not taken as 0.
      if (ExtractQuoted(line, value) != 0)
        return SetError("could not parse enclosed parameter for tag $DEVICE_ADDRESS" + where());
      const uint64_t number = StringToU64(value, error);
      if (error) return SetError("Could nod convert Device address value for tag $DEVICE_ADDRESS" + where());
      deviceAddress = number;
      deviceAddressLine = n;
    } else if (StartsWith(line, "#IF")) {
      std::vector<std::string> pieces;
      Split(line, pieces, " ");
      // "#IF SPI" makes SPI the section for the parameters that follow, until the next #IF line.
      // With any other number of words the current section stays.
      if (pieces.size() == 2) section = pieces[1];
    } else if (StartsWith(line, "$COMMS_TYPE")) {
      if (ExtractQuoted(line, value) != 0) return SetError("Could not get comms type $COMMS_TYPE ");
      // Hosts copy the comms type into a fixed protocol-name buffer.
      if (value.size() > kMaxCommsTypeLength)
        return SetError("Comms type $COMMS_TYPE longer than " + std::to_string(kMaxCommsTypeLength) + " characters");
      commsType = value;
    } else if (StartsWith(line, "ToggleEndian")) {
      // Flips between 0 and 1, so two such lines cancel each other.
      endianness = (endianness + 1) % 2;
    } else if (StartsWith(line, "$PARAM")) {
      ExtractQuoted(line, value);
      value = Trim(value);
      // A burst size may also come as a parameter: "TORVANE_BURST_MEMORY=256" sets burstSize to
      // 256 and is not added to the section's list. Whichever burst line comes last decides.
      if (StartsWith(value, "TORVANE_BURST_MEMORY")) {
        std::vector<std::string> pieces;
        Split(value, pieces, "= ");
        if (pieces.size() != 2) return SetError("error in param TORVANE_BURST_MEMORY !");
        const uint64_t number = StringToU64(pieces[1], error);
        if (error) return SetError("Could nod convert burst size value for param $TORVANE_BURST_MEMORY");
        burstSize = number;
      } else {
        params[section].push_back(value);
      }
    }
  }
  // Lines with none of the tags above are ignored. An error return leaves the settings of the
  // earlier lines in place.
  return 0;
}

}  // namespace hexlink
