/*
 * Turns an IP-XACT style XML map into two views: registers in file order, and an index from dotted
 * name to register or field. load hands the file's text to parse, which finds the component and
 * lets a Walker descend through blocks, registers and fields, extending the dotted name at each of
 * them. Errors come back as text, with an empty string for success, and the first one ends the
 * walk. Each parse starts from empty tables, and a failed one leaves the entries added before the
 * error.
 */
#include "sim_regmap.h"

#include <rapidxml/rapidxml.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qzrsim {

namespace {

using Node = rapidxml::xml_node<>;

// Element names compare without their namespace prefix.
bool is(const Node *n, const char *local) {
  const char *name = n->name();
  size_t len = n->name_size();
  const char *colon = static_cast<const char *>(memchr(name, ':', len));
  // The length shrinks with the prefix: "ipxact:register" has 15 characters, the first 7 end with
  // the colon, and the remaining 8 are compared.
  if (colon) {
    len -= size_t(colon + 1 - name);
    name = colon + 1;
  }
  return len == strlen(local) && memcmp(name, local, len) == 0;
}

const Node *child(const Node *n, const char *local) {
  for (const Node *c = n->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && is(c, local)) return c;
  return nullptr;
}

std::string text(const Node *n) { return n ? std::string(n->value(), n->value_size()) : std::string(); }

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts what strtoull reads with base 0, so "0x10" is 16 and "010" is 8. A missing element reads
// as empty text and fails. A minus sign is refused first because strtoull would wrap it to a large
// value, and errno must be cleared beforehand to tell an overflow.
bool number(const Node *n, uint64_t *out) {
  std::string s = trim(text(n));
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  *out = strtoull(s.c_str(), &end, 0);
  return *end == 0 && errno == 0;
}

struct Walker {
  std::string root;
  std::vector<MapItem> *regs;
  std::map<std::string, MapItem> *by_name;

  // Registers and fields share this index. emplace never replaces an entry, so the first holder of
  // a name stays and the second is reported.
  std::string add(const MapItem &item) {
    if (!by_name->emplace(item.name, item).second) return "\"" + item.name + "\" given twice";
    return "";
  }

  std::string field(const Node *f, const MapItem &reg) {
    // The field starts as a copy of its register, so it keeps the address, the size and the whole
    // reset value, and also the register's access unless it has its own.
    MapItem it = reg;
    it.field = true;
    std::string name = trim(text(child(f, "name")));
    uint64_t lsb, width;
    if (name.empty()) return "a field of " + reg.name + " has no name";
    it.name = reg.name + "." + name;
    // The last bit must fit: in a 4-byte register, lsb 28 with width 4 ends at 32 and passes,
    // width 5 does not.
    if (!number(child(f, "bitOffset"), &lsb) || !number(child(f, "bitWidth"), &width) || width == 0 ||
        lsb + width > 8ull * reg.bytes)
      return "field " + it.name + " lies outside its register";
    it.lsb = uint32_t(lsb);
    it.width = uint32_t(width);
    if (const Node *a = child(f, "access")) it.read_only = trim(text(a)) == "read-only";
    return add(it);
  }

  std::string reg(const Node *r, const std::string &block, uint64_t base) {
    MapItem it;
    std::string name = trim(text(child(r, "name")));
    if (name.empty()) return "a register of " + block + " has no name";
    it.name = block + "." + name;
    // A missing addressOffset means 0, but a missing size is an error, as number fails on it.
    uint64_t offset = 0, bits;
    if (child(r, "addressOffset") && !number(child(r, "addressOffset"), &offset))
      return "register " + it.name + ": bad addressOffset";
    if (!number(child(r, "size"), &bits) || (bits != 8 && bits != 16 && bits != 32 && bits != 64))
      return "register " + it.name + ": size must be 8, 16, 32 or 64";
    it.address = base + offset;
    it.bytes = uint32_t(bits / 8);
    it.width = uint32_t(bits);
    if (const Node *a = child(r, "access")) it.read_only = trim(text(a)) == "read-only";
    if (const Node *rs = child(r, "reset")) {
      if (!number(child(rs, "value"), &it.reset)) return "register " + it.name + ": bad reset value";
    }
    std::string err = add(it);
    if (!err.empty()) return err;
    regs->push_back(it);
    for (const Node *f = r->first_node(); f; f = f->next_sibling())
      if (f->type() == rapidxml::node_element && is(f, "field") && !(err = field(f, it)).empty()) return err;
    return "";
  }

  // Nested blocks extend the name but not the address: a baseAddress counts from 0 at any depth.
  std::string block(const Node *b, const std::string &parent) {
    std::string name = trim(text(child(b, "name")));
    if (name.empty()) return "an address block of " + parent + " has no name";
    std::string full = parent + "." + name;
    uint64_t base = 0;
    if (child(b, "baseAddress") && !number(child(b, "baseAddress"), &base))
      return "block " + full + ": bad baseAddress";
    std::string err;
    for (const Node *c = b->first_node(); c && err.empty(); c = c->next_sibling()) {
      if (c->type() != rapidxml::node_element) continue;
      if (is(c, "register")) err = reg(c, full, base);
      else if (is(c, "addressBlock")) err = block(c, full);
    }
    return err;
  }
};

}  // namespace

std::string RegisterMap::load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read register map " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string err = parse(ss.str());
  return err.empty() ? err : path + ": " + err;
}

std::string RegisterMap::parse(std::string s) {
  root_.clear();
  registers_.clear();
  by_name_.clear();
  // rapidxml parses in place and its nodes point into this buffer, so it must be writable, end in
  // a zero and stay alive while doc is walked.
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  rapidxml::xml_document<> doc;
  try {
    doc.parse<0>(buf.data());
  } catch (const rapidxml::parse_error &e) {
    return std::string("XML error: ") + e.what();
  }
  const Node *comp = doc.first_node();
  while (comp && !(comp->type() == rapidxml::node_element && is(comp, "component"))) comp = comp->next_sibling();
  if (!comp) return "no component element";
  root_ = trim(text(child(comp, "name")));
  if (root_.empty()) return "the component has no name";
  Walker w{root_, &registers_, &by_name_};
  const Node *maps = child(comp, "memoryMaps");
  for (const Node *m = maps ? maps->first_node() : nullptr; m; m = m->next_sibling()) {
    if (m->type() != rapidxml::node_element || !is(m, "memoryMap")) continue;
    for (const Node *b = m->first_node(); b; b = b->next_sibling()) {
      if (b->type() != rapidxml::node_element || !is(b, "addressBlock")) continue;
      std::string err = w.block(b, root_);
      if (!err.empty()) return err;
    }
  }
  if (registers_.empty()) return "the map has no register";
  return "";
}

// The pointer refers into the index and is lost at the next parse.
const MapItem *RegisterMap::find(const std::string &dotted) const {
  auto it = by_name_.find(dotted);
  return it == by_name_.end() ? nullptr : &it->second;
}

}  // namespace qzrsim
