/*
 * Loads register maps and their .ini companions from fixture files, temporary files and memory,
 * then compares what the loader built with literal expectations. Items are flattened to one line
 * of text each, so a single comparison covers every printed property and the order of the items.
 * Failures are checked through the status code and LastError(), warnings through the shared
 * last-error stack. That stack outlives a single map, so the fixture drains it before each test
 * and TakePushed() empties it again on every check.
 */
#include "regmapxml.h"

#include <gtest/gtest.h>

#include "regmap_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace hexlink;
using hexlink_test::TakePushed;

namespace {

// Carries no trailing slash; each use adds its own.
const std::string kData = HEXLINK_TEST_DATA;
// Common start of the parse errors; the reason follows directly, so the trailing blank matters.
const std::string kCorrupt = "Error could not load map file (may be corrupted or not compliant) ";

// Base and offset print in hex, everything else in decimal; std::dec is needed because std::hex
// sticks to the stream. An enum entry keeps the blank after its value even without a description,
// hence "[IDLE=0 ]" in the expectations, while desc= appears only when there is text.
std::string Describe(const RegmapxmlItem &i) {
  std::ostringstream out;
  out << i.fullName << " name='" << i.name << "' type=" << i.type << " dt=" << i.dataType << " acc=" << i.access
      << " size=" << i.size << " base=0x" << std::hex << i.baseAddress << " off=0x" << i.offset << std::dec
      << " bits=" << i.lsb << ".." << i.msb << " frac=" << i.fractionBits;
  if (i.enumValues)
    for (const auto &e : *i.enumValues) out << " [" << e.name << '=' << e.value << ' ' << e.description << ']';
  if (!i.description.empty()) out << " desc='" << i.description << "'";
  return out.str();
}

// Follows the next links from the first item, then compares the count with Items(), so a chain
// that ends early or runs on fails here in whichever test calls this.
std::vector<std::string> DescribeAll(const Regmapxml &map) {
  std::vector<std::string> out;
  for (const RegmapxmlItem *i = map.FirstItem(); i; i = i->next) out.push_back(Describe(*i));
  EXPECT_EQ(out.size(), map.Items().size());
  return out;
}

// Goes through Items() instead of the next links, for tests where only the full names matter.
std::vector<std::string> Names(const Regmapxml &map) {
  std::vector<std::string> out;
  for (const RegmapxmlItem *i : map.Items()) out.push_back(i->fullName);
  return out;
}

// The block is named before the inserted text because elements ahead of their item's name are
// skipped. Items of the result start with dev at index 0 and dev.A at index 1, so the first
// register in the block is index 2.
std::string MapWithBlock(const std::string &block) {
  return "<spirit:component><spirit:name>dev</spirit:name><spirit:memoryMaps><spirit:memoryMap>"
         "<spirit:addressBlock><spirit:name>A</spirit:name>" +
         block + "</spirit:addressBlock></spirit:memoryMap></spirit:memoryMaps></spirit:component>";
}

// A private folder of files, removed with everything in it.
struct TempFolder {
  // The process id keeps parallel runs apart. Clearing the path first removes what an earlier run
  // with the same id may have left, which would otherwise make mkfifo or symlink fail.
  explicit TempFolder(const std::string &name)
      : path(testing::TempDir() + "regmapxml_" + name + "_" + std::to_string(::getpid())) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  // remove_all deletes a symbolic link itself and not its target, so links to /dev/zero can live
  // in the folder.
  ~TempFolder() { std::filesystem::remove_all(path); }
  // The unnamed stream is destroyed at the end of its statement, so the file is flushed and closed
  // before the path is returned. Binary mode keeps line ends as given, and an existing file of
  // that name is replaced.
  std::string Write(const std::string &name, const std::string &text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
  const std::string path;
};

class RegmapxmlTest : public ::testing::Test {
 protected:
  // Texts left by an earlier test in the same process would otherwise show up in this test's
  // TakePushed().
  void SetUp() override { TakePushed(); }
  Regmapxml map;
};

TEST_F(RegmapxmlTest, LoadsTheItemsOfAMap) {
  ASSERT_EQ(map.Load(kData + "/sensor.xml", false), 0) << map.LastError();
  // A blank in a name becomes an underscore in the full name only: 'TX CTRL' gives TX_CTRL. Bit
  // fields repeat the base, offset and size of their register and differ in their bits, as MODE
  // does with 4..6 inside the one-byte BOOT. For an array such as LUT, size is the total in bytes
  // while bits describe one element: 8 bytes with bits 0..15 is four elements of 16 bits.
  const std::vector<std::string> expected = {
      "quillfin_userinterface name='quillfin_userinterface' type=0 dt=0 acc=0 size=0 base=0x0 off=0x0 bits=0..0 frac=0",
      "quillfin_userinterface.CMD name='CMD' type=1 dt=0 acc=0 size=0 base=0x1000 off=0x0 bits=0..0 frac=0",
      "quillfin_userinterface.CMD.BOOT name='BOOT' type=4 dt=1 acc=0 size=1 base=0x1000 off=0x10 bits=0..7 frac=0 "
      "desc='Boot control & status'",
      "quillfin_userinterface.CMD.BOOT.START_BOOT name='START_BOOT' type=8 dt=1 acc=2 size=1 base=0x1000 off=0x10 "
      "bits=0..0 frac=0 [IDLE=0 ] [GO=1 start]",
      "quillfin_userinterface.CMD.BOOT.MODE name='MODE' type=8 dt=1 acc=0 size=1 base=0x1000 off=0x10 bits=4..6 frac=0",
      "quillfin_userinterface.CMD.GAIN name='GAIN' type=4 dt=12 acc=0 size=2 base=0x1000 off=0x12 bits=0..15 frac=0",
      "quillfin_userinterface.CMD.TEMP name='TEMP' type=4 dt=20 acc=1 size=2 base=0x1000 off=0x14 bits=0..15 frac=8",
      "quillfin_userinterface.CMD.TEMP_FIXED123 name='TEMP_FIXED123' type=4 dt=2 acc=0 size=2 base=0x1000 off=0x0 "
      "bits=0..15 frac=0",
      "quillfin_userinterface.CMD.RATE name='RATE' type=4 dt=30 acc=0 size=4 base=0x1000 off=0x0 bits=0..31 frac=12",
      "quillfin_userinterface.CMD.SCALE name='SCALE' type=4 dt=132 acc=0 size=4 base=0x1000 off=0x0 bits=0..31 frac=0",
      "quillfin_userinterface.CMD.COUNT name='COUNT' type=4 dt=4 acc=0 size=8 base=0x1000 off=0x0 bits=0..63 frac=0",
      "quillfin_userinterface.CMD.ODD name='ODD' type=4 dt=1 acc=0 size=1 base=0x1000 off=0x0 bits=0..7 frac=0",
      "quillfin_userinterface.CMD.HUGE name='HUGE' type=4 dt=1 acc=0 size=0 base=0x1000 off=0x0 bits=0..4294967295 "
      "frac=0",
      "quillfin_userinterface.CMD.NOSIZE name='NOSIZE' type=4 dt=0 acc=0 size=0 base=0x1000 off=0x0 bits=0..0 frac=0",
      "quillfin_userinterface.CMD.LUT name='LUT' type=4 dt=140 acc=0 size=8 base=0x1000 off=0x0 bits=0..15 frac=0",
      "quillfin_userinterface.TX_CTRL name='TX CTRL' type=1 dt=0 acc=0 size=0 base=0x20 off=0x0 bits=0..0 frac=0",
      "quillfin_userinterface.TX_CTRL.LED_POWER name='LED POWER' type=4 dt=1 acc=0 size=1 base=0x20 off=0x2 bits=0..7 "
      "frac=0 [ON=1 ] [ENABLED=1 ] [OFF=0 ]",
  };
  EXPECT_EQ(DescribeAll(map), expected);
  // A status of 0 alone would not show this, since some warnings are pushed without failing the
  // load.
  EXPECT_TRUE(TakePushed().empty());
  // Climbs from the field START_BOOT to its register BOOT, the block CMD and the component, whose
  // indexes follow the order of the list above.
  EXPECT_EQ(map.Items()[3]->parent, map.Items()[2]);
  EXPECT_EQ(map.Items()[2]->parent, map.Items()[1]);
  EXPECT_EQ(map.Items()[1]->parent, map.Items()[0]);
}

TEST_F(RegmapxmlTest, AByteOrderMarkChangesNothing) {
  ASSERT_EQ(map.Load(kData + "/sensor.xml", false), 0);
  Regmapxml withBom;
  ASSERT_EQ(withBom.Load(kData + "/sensor_bom.xml", false), 0) << withBom.LastError();
  // Full descriptions are compared, so a mark that disturbed the first element or any later value
  // would show up as a differing line.
  EXPECT_EQ(DescribeAll(withBom), DescribeAll(map));
}

TEST_F(RegmapxmlTest, LoadFailures) {
  // A status of 0 does not promise any items: an empty file and a foreign root element both load
  // as an empty map. The items column is compared only for rows with result 0; the two-device row
  // is checked by its names instead.
  const struct {
    const char *file;
    int64_t result;
    std::string error;
    size_t items;
  } cases[] = {
      {"missing.xml", -102, "Could not find map file " + kData + "/missing.xml : No such file or directory", 0},
      {"corrupt.xml", -102, kCorrupt + "expected element name", 0},
      {"two_devices.xml", -1, "Oupps DEvice already defined", 2},
      {"empty.xml", 0, "", 0},
      {"other_root.xml", 0, "", 0},
      {"device_only.xml", 0, "", 1},
  };
  for (const auto &c : cases) {
    Regmapxml m;
    // The second-device failure is also printed to stdout. Each capture has to be ended by
    // GetCapturedStdout() before the next round can start one.
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.Load(kData + "/" + c.file, false), c.result) << c.file;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.LastError(), c.error) << c.file;
    if (c.result == 0) {
      EXPECT_EQ(m.Items().size(), c.items) << c.file;
    }
    if (c.result == -1) {
      // The source line number between the two checked pieces is left out, so edits to the loader
      // do not break the test.
      EXPECT_NE(printed.find("regmapxml.cpp("), std::string::npos) << printed;
      EXPECT_NE(printed.find(") : Oupps DEvice already defined\n"), std::string::npos) << printed;
      // A load that ends with -1 keeps the items read before the second device; it does not empty
      // the map.
      EXPECT_EQ(Names(m), (std::vector<std::string>{"first", "first.G"}));
    } else {
      EXPECT_EQ(printed, "") << c.file;
    }
  }
  Regmapxml lonely;
  ASSERT_EQ(lonely.Load(kData + "/device_only.xml", false), 0);
  // A component without any memory map still yields its own root item.
  EXPECT_EQ(lonely.Items()[0]->fullName, "lonely");

  // A path of the host's own working folder says which folder that was.
  Regmapxml relative;
  EXPECT_EQ(relative.Load("maps/missing.xml", false), -102);
  EXPECT_EQ(relative.LastError(), "Could not find map file maps/missing.xml (working directory " +
                                      std::filesystem::current_path().string() + ") : No such file or directory");
}

// A map with a number that is not wholly a number is refused: a register
// left at 0 could alias another one, so a write would reach the wrong register.
TEST_F(RegmapxmlTest, BadNumbersRefuseTheMap) {
  const std::string file = kData + "/bad_numbers.xml";
  EXPECT_EQ(map.Load(file, false), -102);
  // One blank on each side of 0x10 belongs to the message and the other to the value, so blanks
  // around a number are enough to refuse it.
  EXPECT_EQ(map.LastError(), "Could not convert value from :  0x10  of spirit:addressOffset in " + file);
  EXPECT_TRUE(TakePushed().empty());

  const TempFolder folder("bad_numbers");
  // Leaves the register element open; each case that uses it has to add the closing tag.
  const std::string reg = "<spirit:register><spirit:name>R</spirit:name>";
  // The %s%n row checks that file text comes back literally and is not taken as a format string.
  // In the last two rows the product overflows: 0x80000000 elements of 2 bytes make 2^32 bytes,
  // and 0x2000000000000000 elements of 8 bytes make 2^64, which is 0 even in 64 bits. Their
  // messages give the count in decimal, not as written in the file.
  const struct {
    std::string block;  // the contents of the only address block
    std::string error;  // the text after "Could not convert value from : "
  } cases[] = {
      {"<spirit:baseAddress>0x1G</spirit:baseAddress>", "0x1G of spirit:baseAddress"},
      {reg + "<spirit:addressOffset>12abc</spirit:addressOffset></spirit:register>",
       "12abc of spirit:addressOffset"},
      {reg + "<spirit:size>%s%n</spirit:size></spirit:register>", "%s%n of spirit:size"},
      {reg + "<spirit:dim>many</spirit:dim><spirit:size>16</spirit:size></spirit:register>", "many of spirit:dim"},
      {reg + "<spirit:size>8</spirit:size><spirit:field><spirit:name>F</spirit:name><spirit:bitOffset>x"
             "</spirit:bitOffset></spirit:field></spirit:register>",
       "x of spirit:bitOffset"},
      {reg + "<spirit:size>8</spirit:size><spirit:field><spirit:name>F</spirit:name><spirit:bitWidth>-1"
             "</spirit:bitWidth></spirit:field></spirit:register>",
       "-1 of spirit:bitWidth"},
      {reg + "<spirit:enumeratedValues><spirit:enumeratedValue><spirit:name>A</spirit:name><spirit:value>two"
             "</spirit:value></spirit:enumeratedValue></spirit:enumeratedValues></spirit:register>",
       "two of spirit:value"},
      // dim x size once wrapped in 32 bits to a size of 0.
      {reg + "<spirit:size>16</spirit:size><spirit:dim>0x80000000</spirit:dim></spirit:register>",
       "2147483648 of spirit:dim"},
      {reg + "<spirit:size>64</spirit:size><spirit:dim>0x2000000000000000</spirit:dim></spirit:register>",
       "2305843009213693952 of spirit:dim"},
  };
  for (const auto &c : cases) {
    // Every round overwrites the same case.xml, so the path in the expected message stays the
    // same.
    const std::string path = folder.Write("case.xml", MapWithBlock(c.block));
    Regmapxml m;
    EXPECT_EQ(m.Load(path, false), -102) << c.block;
    // rfind with position 0 tests only for a prefix, so text after the path is accepted and
    // printed on failure.
    EXPECT_EQ(m.LastError().rfind("Could not convert value from : " + c.error + " in " + path, 0), 0u)
        << m.LastError();
  }

  // The largest array that fits, and a fraction count in a name, which only warns.
  const std::string fits = folder.Write(
      "fits.xml", MapWithBlock(reg + "<spirit:size>16</spirit:size><spirit:dim>0x7FFFFFFF</spirit:dim></spirit:register>"
                                     "<spirit:register><spirit:name>TEMP_FIXED</spirit:name><spirit:size>16"
                                     "</spirit:size></spirit:register>"));
  ASSERT_EQ(map.Load(fits, false), 0) << map.LastError();
  // 0x7FFFFFFF elements of 2 bytes are 4294967294 bytes, which still fits in 32 bits; one element
  // more is the 0x80000000 case refused above.
  EXPECT_EQ(DescribeAll(map)[2], "dev.A.R name='R' type=4 dt=140 acc=0 size=4294967294 base=0x0 off=0x0 bits=0..15 frac=0");
  EXPECT_EQ(DescribeAll(map)[3], "dev.A.TEMP_FIXED name='TEMP_FIXED' type=4 dt=0 acc=0 size=2 base=0x0 off=0x0 bits=0..15 frac=0");
  // No digits follow FIXED in the name, so there is nothing to convert: the fraction count stays
  // 0, the load still returns 0, and the text reaches only the stack.
  EXPECT_EQ(TakePushed(), std::vector<std::string>{"Could not convert value from :  "});
}

// Whatever a path names, the load returns at once: a FIFO is not waited on,
// a device is not read for ever, a huge file is refused by its size.
TEST_F(RegmapxmlTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  const TempFolder folder("not_regular");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a loader that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((folder.path + "/fifo.xml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (folder.path + "/zero.xml").c_str()), 0);
  const std::string big = folder.Write("big.xml", "");
  // Extends the empty file to one byte past the limit without writing any content. The limit
  // appears as 67108864 (64 MiB) in the message expected below, so the constant and that text have
  // to change together.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(Regmapxml::kMaxFileBytes) + 1), 0);
  // The device is tried both directly and through a link: what counts is the file a link leads to.
  // kData itself serves as the directory case.
  const struct {
    std::string path, failure;
  } cases[] = {
      {folder.path + "/fifo.xml", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {folder.path + "/zero.xml", "not a regular file"},
      {kData, "not a regular file"},
      {big, "file larger than 67108864 bytes"},
  };
  for (const auto &c : cases) {
    Regmapxml m;
    EXPECT_EQ(m.Load(c.path, false), -102) << c.path;
    EXPECT_EQ(m.LastError(), "Could not load map file " + c.path + " : " + c.failure);
  }

  // The same for the .ini companion of a good map.
  const std::string xml = MapWithBlock("");
  folder.Write("fifo_ini.xml", xml);
  ASSERT_EQ(::mkfifo((folder.path + "/fifo_ini.ini").c_str(), 0600), 0);
  folder.Write("zero_ini.xml", xml);
  ASSERT_EQ(::symlink("/dev/zero", (folder.path + "/zero_ini.ini").c_str()), 0);
  for (const std::string name : {"fifo_ini", "zero_ini"}) {
    Regmapxml m;
    EXPECT_EQ(m.Load(folder.path + "/" + name + ".xml", true), -102) << name;
    EXPECT_EQ(m.LastError(), "Could not load ini file " + folder.path + "/" + name + ".ini : not a regular file");
  }
}

TEST_F(RegmapxmlTest, ElementsBeforeTheirItemsNameAreSkipped) {
  ASSERT_EQ(map.Load(kData + "/misplaced.xml", false), 0);
  // TakePushed() returns the oldest text first, so this is the order in which the loader met the
  // elements. None of them makes the load fail.
  const std::vector<std::string> messages = {
      "Element spirit:register before the name of its address block is ignored ",
      "Element spirit:baseAddress before the name of its address block is ignored ",
      "Element spirit:size before the name of its register is ignored ",
      "Element spirit:field before the name of its register is ignored ",
      "Element spirit:bitOffset before the name of its bit field is ignored ",
  };
  EXPECT_EQ(TakePushed(), messages);
  // A skipped element leaves the default in place: SECOND ends with size 0 and bits 0..0, and its
  // field LATE shows the same size 0.
  const std::vector<std::string> expected = {
      "dev name='dev' type=0 dt=0 acc=0 size=0 base=0x0 off=0x0 bits=0..0 frac=0",
      "dev.G name='G' type=1 dt=0 acc=0 size=0 base=0x0 off=0x0 bits=0..0 frac=0",
      "dev.G.FIRST name='FIRST' type=4 dt=1 acc=0 size=1 base=0x0 off=0x0 bits=0..7 frac=0",
      "dev.G.SECOND name='SECOND' type=4 dt=0 acc=0 size=0 base=0x0 off=0x0 bits=0..0 frac=0",
      "dev.G.SECOND.LATE name='LATE' type=8 dt=1 acc=0 size=0 base=0x0 off=0x0 bits=1..2 frac=0",
  };
  EXPECT_EQ(DescribeAll(map), expected);

  Regmapxml late;
  ASSERT_EQ(late.Load(kData + "/misplaced_device.xml", false), 0);
  // One message covers the whole skipped memoryMaps element; nothing inside it is visited, so only
  // the component remains.
  EXPECT_EQ(TakePushed(), std::vector<std::string>{"Element spirit:memoryMaps before the name of its component is ignored "});
  EXPECT_EQ(Names(late), std::vector<std::string>{"late"});
}

TEST_F(RegmapxmlTest, NestedBlocksBelongToTheirEnclosingBlock) {
  ASSERT_EQ(map.Load(kData + "/nested.xml", false), 0);
  // Base addresses are not added up or inherited: INNER has 0x200 and not 0x300, and LATE_INNER
  // stays at 0 although OUTER is at 0x100. R_OUT follows the inner block yet gets OUTER's name and
  // base again, so leaving a nested block has to restore the enclosing one.
  const std::vector<std::string> expected = {
      "dev name='dev' type=0 dt=0 acc=0 size=0 base=0x0 off=0x0 bits=0..0 frac=0",
      "dev.OUTER name='OUTER' type=1 dt=0 acc=0 size=0 base=0x100 off=0x0 bits=0..0 frac=0",
      "dev.OUTER.INNER name='INNER' type=1 dt=0 acc=0 size=0 base=0x200 off=0x0 bits=0..0 frac=0",
      "dev.OUTER.INNER.R_IN name='R_IN' type=4 dt=1 acc=0 size=1 base=0x200 off=0x0 bits=0..7 frac=0",
      "dev.OUTER.R_OUT name='R_OUT' type=4 dt=1 acc=0 size=1 base=0x100 off=0x0 bits=0..7 frac=0",
      "dev.OUTER.LATE_INNER name='LATE INNER' type=1 dt=0 acc=0 size=0 base=0x0 off=0x0 bits=0..0 frac=0",
      "dev.OUTER.LATE_INNER.R_LATE name='R_LATE' type=4 dt=1 acc=0 size=1 base=0x0 off=0x0 bits=0..7 frac=0",
      "dev.NEXT name='NEXT' type=1 dt=0 acc=0 size=0 base=0x0 off=0x0 bits=0..0 frac=0",
  };
  EXPECT_EQ(DescribeAll(map), expected);
}

TEST_F(RegmapxmlTest, DeepNestingIsRefusedBeforeParsing) {
  // Puts all opening pieces first and all closing ones after them, which makes depth the real
  // nesting level. An empty close leaves every element open.
  auto nested = [](size_t depth, const std::string &open, const std::string &close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return std::vector<char>(text.begin(), text.end());
  };
  std::vector<char> deep = nested(200000, "<spirit:addressBlock>", "</spirit:addressBlock>");
  // A depth this far past the limit must end in an ordinary error status, not in exhausted call
  // stack.
  EXPECT_EQ(map.LoadFromBuffer(deep), -102);
  EXPECT_EQ(map.LastError(), kCorrupt + "elements nested deeper than 256");

  // Unclosed elements, attributes and comments count the same way.
  std::vector<char> unclosed = nested(100000, "<a x='>'><!-- <b> --> ", "");
  EXPECT_EQ(map.LoadFromBuffer(unclosed), -102);
  EXPECT_EQ(map.LastError(), kCorrupt + "elements nested deeper than 256");

  // The limit itself is still accepted; refusal starts one level deeper.
  std::vector<char> fine = nested(Regmapxml::kMaxXmlDepth, "<a>", "</a>");
  EXPECT_EQ(map.LoadFromBuffer(fine), 0) << map.LastError();

  // In the first row a is level 1, b rises to 2 and closes itself, c is 2 and d is 3. Taking the
  // quoted /> as the end of c would put d at level 2 and give 2. The third row reaches only 1
  // because comments, CDATA, processing instructions and the DOCTYPE are passed over with whatever
  // tags they hold. Text ahead of the first tag stops the count at 0, whereas a byte-order mark
  // does not.
  const struct {
    const char *text;
    size_t depth;
  } cases[] = {
      {"<a><b/><c x=\"/>\"><d></d></c></a>", 3},
      {"<a\"b><c>", 2},  // a quote is part of a name
      {"<a><!-- <x><y> --><![CDATA[<z>]]><?pi <w> ?><!DOCTYPE d [<!ELEMENT e [<v>]>]></a>", 1},
      {"<a>< b><c>", 1},  // the parser stops at the bad tag
      {"text<a>", 0},
      {"\xEF\xBB\xBF<a><b>", 2},
  };
  for (const auto &c : cases) EXPECT_EQ(XmlNestingDepth(c.text), c.depth) << c.text;
}

TEST_F(RegmapxmlTest, CompanionIniFile) {
  ASSERT_EQ(map.Load(kData + "/sensor.xml", true), 0) << map.LastError();
  EXPECT_EQ(map.commsType, "CCI");
  uint64_t address = 0;
  map.GetDeviceAddress(address);
  EXPECT_EQ(address, 0x10u);
  EXPECT_EQ(map.burstSize, 128u);
  EXPECT_EQ(map.endianness, 1u);
  uint32_t count = 0;
  // An empty section name selects the same list as "DEFAULT", as the next lookups show by mixing
  // both.
  map.GetCommsParamsCount("", count);
  EXPECT_EQ(count, 2u);
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(map.GetCommsParam("DEFAULT", 1), nullptr);
  EXPECT_EQ(*map.GetCommsParam("DEFAULT", 1), "KEY=2");
  EXPECT_EQ(*map.GetCommsParam("", 0), "KEY=1");
  EXPECT_EQ(*map.GetCommsParam("QZRL", 0), "I2C_SPEED_KHZ=400");
  // An index past the end and an unknown section both give null, and section names are
  // case-sensitive.
  EXPECT_EQ(map.GetCommsParam("QZRL", 1), nullptr);
  EXPECT_EQ(map.GetCommsParam("qzrl", 0), nullptr);
  map.GetCommsParamsCount("NONE", count);
  // count still held 2 from the query above, so this also shows that an unknown section writes 0
  // and does not leave the argument alone.
  EXPECT_EQ(count, 0u);

  // The same file with CR LF line ends (beside the map with a byte-order mark).
  Regmapxml crlf;
  ASSERT_EQ(crlf.Load(kData + "/sensor_bom.xml", true), 0) << crlf.LastError();
  EXPECT_EQ(crlf.commsType, "CCI");
  EXPECT_EQ(crlf.deviceAddress, 0x10u);
  EXPECT_EQ(crlf.burstSize, 128u);
  EXPECT_EQ(crlf.endianness, 1u);
  // A carriage return kept from the line end would appear here as an extra last character.
  EXPECT_EQ(*crlf.GetCommsParam("QZRL", 0), "I2C_SPEED_KHZ=400");

  // A companion without an address names the file on an address that is not
  // a number, and logs the address it keeps when there is none.
  const TempFolder folder("ini");
  folder.Write("bad.xml", MapWithBlock(""));
  folder.Write("bad.ini", "$COMMS_TYPE \"CCI\"\n$DEVICE_ADDRESS \"12abc\"\n");
  Regmapxml bad;
  // Loaded by path, the error names the file and line; the same mistake read from a bare stream
  // ends in "at line N", as in IniLines.
  EXPECT_EQ(bad.Load(folder.path + "/bad.xml", true), -102);
  EXPECT_EQ(bad.LastError(),
            "Could nod convert Device address value for tag $DEVICE_ADDRESS in " + folder.path + "/bad.ini line 2");
  folder.Write("spi.xml", MapWithBlock(""));
  folder.Write("spi.ini", "$COMMS_TYPE \"SPI\"\n");
  Regmapxml spi;
  testing::internal::CaptureStdout();
  // A missing address is accepted with the default 0 and only printed, unlike the malformed one
  // above, which refuses the map.
  EXPECT_EQ(spi.Load(folder.path + "/spi.xml", true), 0) << spi.LastError();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(") : No $DEVICE_ADDRESS in " + folder.path + "/spi.ini: device address 0\n"),
            std::string::npos)
      << printed;

  Regmapxml noIni;
  // Asking for the companion makes it mandatory: the same map loads below when the flag is false.
  EXPECT_EQ(noIni.Load(kData + "/nested.xml", true), -102);
  EXPECT_EQ(noIni.LastError(), "Could not load ini file " + kData + "/nested.ini : No such file or directory");

  Regmapxml defaults;
  ASSERT_EQ(defaults.Load(kData + "/nested.xml", false), 0);
  // These are the values a map has when no .ini is read; IniLines expects the same ones wherever a
  // row does not set them.
  EXPECT_EQ(defaults.commsType, "TEST");
  EXPECT_EQ(defaults.deviceAddress, 0u);
  EXPECT_EQ(defaults.burstSize, 32u);
  EXPECT_EQ(defaults.endianness, 0u);
}

TEST_F(RegmapxmlTest, IniLines) {
  // Reading stops at the first refused line but keeps what earlier lines set. In the burst row
  // "16" is stored, " 8" is refused for its blank, and the address after it is never reached,
  // leaving burst 16 and address 0. A burst size given through $PARAM is applied and not listed as
  // a parameter. Endianness flips on every toggle line, so three of them go 0, 1, 0, 1. A comms
  // type runs to the last quote on the line and keeps its blanks, whereas a $PARAM value is
  // trimmed.
  const struct {
    std::string text;
    int64_t result;
    // May be set although result is 0: the unquoted $PARAM KEY row stores an empty parameter,
    // leaves this text and carries on.
    const char *error;
    uint64_t address, burst;
    uint32_t endian;
    // Null stands for 79 letters C, the longest type accepted; with 80 the line is refused and the
    // default TEST stays.
    const char *comms;
    std::vector<std::string> defaults;
  } cases[] = {
      {"$DEVICE_ADDRESS \"0x10\"\n$COMMS_TYPE \"I2C\"\n$PARAM \"KEY=1\"\n", 0, "", 16, 32, 0, "I2C", {"KEY=1"}},
      // An address that cannot be read is refused, not taken as 0 (the general call).
      {"$DEVICE_ADDRESS 0x10\n", -102, "could not parse enclosed parameter for tag $DEVICE_ADDRESS at line 1", 0, 32,
       0, "TEST", {}},
      {"$DEVICE_ADDRESS \"x\"\n", -102, "Could nod convert Device address value for tag $DEVICE_ADDRESS at line 1", 0,
       32, 0, "TEST", {}},
      {"$COMMS_TYPE \"I2C\"\n\n$DEVICE_ADDRESS \"0x1G\"\n", -102,
       "Could nod convert Device address value for tag $DEVICE_ADDRESS at line 3", 0, 32, 0, "I2C", {}},
      {"$TORVANE_BURST_MEMORY \"16\"\n$TORVANE_BURST_MEMORY \" 8\"\n$DEVICE_ADDRESS \"1\"\n", -102,
       "Could nod convert burst size value for tag $TORVANE_BURST_MEMORY", 0, 16, 0, "TEST", {}},
      {"$PARAM \"TORVANE_BURST_MEMORY=64\"\n", 0, "", 0, 64, 0, "TEST", {}},
      {"$PARAM \"TORVANE_BURST_MEMORY\"\n", -102, "error in param TORVANE_BURST_MEMORY !", 0, 32, 0, "TEST", {}},
      {"$PARAM \"TORVANE_BURST_MEMORY = z\"\n", -102,
       "Could nod convert burst size value for param $TORVANE_BURST_MEMORY", 0, 32, 0, "TEST", {}},
      {"$PARAM KEY\n", 0, "could not parse enclosed parameter", 0, 32, 0, "TEST", {""}},
      {"$COMMS_TYPE I2C\n", -102, "Could not get comms type $COMMS_TYPE ", 0, 32, 0, "TEST", {}},
      {"$COMMS_TYPE \"say \"hi\" \" trailing\n", 0, "", 0, 32, 0, "say \"hi\" ", {}},
      {"ToggleEndian\nToggleEndian\n", 0, "", 0, 32, 0, "TEST", {}},
      {"ToggleEndian\nToggleEndian\nToggleEndianness\n", 0, "", 0, 32, 1, "TEST", {}},
      {"#IF\n$PARAM \"a\"\n#IF X Y\n$PARAM \"b\"\n#IF\tX\n$PARAM \"c\"\n", 0, "", 0, 32, 0, "TEST", {"a", "b", "c"}},
      {"  # comment\n\n\t$PARAM\t\"  spaced  \"  \r\n", 0, "", 0, 32, 0, "TEST", {"spaced"}},
      {"$COMMS_TYPE \"" + std::string(79, 'C') + "\"\n", 0, "", 0, 32, 0, nullptr, {}},
      {"$COMMS_TYPE \"" + std::string(80, 'C') + "\"\n", -102, "Comms type $COMMS_TYPE longer than 79 characters", 0,
       32, 0, "TEST", {}},
  };
  for (const auto &c : cases) {
    // A new map per row, so every value not set by the row's text has to be a default.
    Regmapxml m;
    std::istringstream in(c.text);
    EXPECT_EQ(m.LoadIniFromStream(in), c.result) << c.text;
    EXPECT_EQ(m.LastError(), c.error) << c.text;
    EXPECT_EQ(m.deviceAddress, c.address) << c.text;
    EXPECT_EQ(m.burstSize, c.burst) << c.text;
    EXPECT_EQ(m.endianness, c.endian) << c.text;
    EXPECT_EQ(m.commsType, c.comms ? std::string(c.comms) : std::string(79, 'C')) << c.text;
    std::vector<std::string> defaults;
    // The loop ends on the first null pointer, not on an empty text, so the empty parameter of the
    // $PARAM KEY row is collected too.
    for (size_t i = 0; m.GetCommsParam("", i); ++i) defaults.push_back(*m.GetCommsParam("", i));
    EXPECT_EQ(defaults, c.defaults) << c.text;
  }
}

}  // namespace
