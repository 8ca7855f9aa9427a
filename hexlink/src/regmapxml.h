// In-memory model of one device's register map, filled from an IP-XACT file
// and its companion .ini file.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

namespace hexlink {

typedef uint32_t REGMAPXML_ITEM_TYPE;
enum : REGMAPXML_ITEM_TYPE {
  REGMAPXML_ITEM_TYPE_DEVICE = 0,
  REGMAPXML_ITEM_TYPE_GROUP = 1,
  REGMAPXML_ITEM_TYPE_REGISTER = 4,
  REGMAPXML_ITEM_TYPE_BITFIELD = 8,
};

enum RegmapAccess : uint32_t { RegmapAccessReadWrite = 0, RegmapAccessReadOnly = 1, RegmapAccessWriteOnly = 2 };

// Data-type codes of an item.
enum : uint32_t {
  RegmapTypeUnknown = 0,
  RegmapTypeUint = 1,  // +1, +2, +3 for 16, 32, 64 bits
  RegmapTypeInt = 11,
  RegmapTypeFixed = 20,
  RegmapTypeUfixed = 30,
  RegmapTypeFloat = 130,
  RegmapTypeArray = 140,
};

struct RegmapEnumValue {
  std::string name;
  uint64_t value = 0;
  std::string description;
};

typedef std::vector<RegmapEnumValue> RegmapEnumTable;

struct RegmapxmlItem {
  std::string name;
  std::string fullName;
  REGMAPXML_ITEM_TYPE type = REGMAPXML_ITEM_TYPE_DEVICE;
  uint32_t dataType = 0;
  uint32_t access = 0;
  uint32_t size = 0;
  uint64_t baseAddress = 0;
  uint64_t offset = 0;
  uint64_t resetValue = 0;
  uint32_t lsb = 0;
  uint32_t msb = 0;
  uint32_t fractionBits = 0;
  std::unique_ptr<RegmapEnumTable> enumValues;
  std::string description;
  RegmapxmlItem *parent = nullptr;
  uint32_t reserved = 0;
  RegmapxmlItem *next = nullptr;

  uint64_t Address() const { return baseAddress + offset; }
};

class Regmapxml {
 public:
  // Status of every error the loader itself detects; the text is LastError().
  static constexpr int64_t kLoaderError = -102;
  // Elements nested deeper than this are refused before parsing.
  static constexpr size_t kMaxXmlDepth = 256;
  // Longest comms type taken from an .ini (a protocol name field holds 80 bytes).
  static constexpr size_t kMaxCommsTypeLength = 79;
  // Largest map or .ini file read.
  static constexpr uint64_t kMaxFileBytes = 64u << 20;

  Regmapxml();
  virtual ~Regmapxml();
  Regmapxml(const Regmapxml &) = delete;
  Regmapxml &operator=(const Regmapxml &) = delete;

  int64_t Load(const std::string &path, bool withIni);
  int64_t LoadIni(const std::string &mapPath);

  // The parts of Load and LoadIni that work on contents already read; the
  // buffer is parsed in place and must end with at least one zero byte.
  int64_t LoadFromBuffer(std::vector<char> &buffer);
  // name (the file's) only goes into the error texts.
  int64_t LoadIniFromStream(std::istream &in, const std::string &name = "");

  RegmapxmlItem *CreateItem(const std::string &name, REGMAPXML_ITEM_TYPE type, RegmapxmlItem *parent);
  void BuildFullName(RegmapxmlItem &item);
  void Clear();
  int64_t SetError(const std::string &text);
  int64_t ExtractQuoted(const std::string &line, std::string &value);

  const std::string *GetCommsParam(const std::string &section, size_t index) const;
  int64_t GetCommsParamsCount(const std::string &section, uint32_t &count) const;
  int64_t GetDeviceAddress(uint64_t &address) const {
    address = deviceAddress;
    return 0;
  }

  const std::string &LastError() const { return lastError; }
  const std::vector<RegmapxmlItem *> &Items() const { return itemList; }
  RegmapxmlItem *FirstItem() const { return firstItem; }

  std::string commsType = "TEST";
  uint64_t deviceAddress = 0;
  uint64_t burstSize = 32;
  uint32_t endianness = 0;

 private:
  int64_t WalkComponent(rapidxml::xml_node<> *component);
  void WalkBlock(rapidxml::xml_node<> *block, RegmapxmlItem *enclosingGroup);
  void WalkRegister(rapidxml::xml_node<> *reg, RegmapxmlItem *group);
  void WalkField(rapidxml::xml_node<> *field, RegmapxmlItem *reg);
  void SetProperty(RegmapxmlItem &item, const std::string &name, const std::string &value);
  void SizeStep(RegmapxmlItem &item, const std::string &sizeText);
  void ReadEnumValue(rapidxml::xml_node<> *element, RegmapxmlItem &item);
  // The number of an element's value; a value that is not wholly a number
  // ends the load with a text naming the element, the value and the file.
  uint64_t Number(const std::string &element, const std::string &value) const;
  std::string BadNumberText(const std::string &element, const std::string &value) const;

  rapidxml::xml_document<> document;
  std::string lastError;
  std::string source;            // the file being loaded, for error texts
  size_t deviceAddressLine = 0;  // of the .ini's $DEVICE_ADDRESS, 0 when it had none
  // Walk state of the loader.
  RegmapxmlItem *currentGroup = nullptr;
  RegmapxmlItem *currentRegister = nullptr;
  RegmapxmlItem *currentField = nullptr;
  RegmapxmlItem *currentParent = nullptr;
  RegmapxmlItem *device = nullptr;
  // Items in creation order: owned here, chained through next, listed by index.
  std::vector<std::unique_ptr<RegmapxmlItem>> owned;
  RegmapxmlItem *firstItem = nullptr;
  RegmapxmlItem *lastItem = nullptr;
  std::vector<RegmapxmlItem *> itemList;
  std::map<std::string, std::vector<std::string>> params;
};

// Deepest element nesting that the XML parser would recurse through on this
// zero-terminated text (it stops counting where the parser would fail).
size_t XmlNestingDepth(const char *text);

}  // namespace hexlink
