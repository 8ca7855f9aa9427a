// The capture platform's calibration files: which file and per-pixel map a
// calibration id finds, the values read from them with their defaults and
// printed lines, the refusals; and the SD version of the board information.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "brenix_capture_platform.h"
#include "hang_guard.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

// One byte per pixel of a 600 x 804 map, 482400 in all; the size cases below are one byte off
// this.
constexpr size_t kMapBytes = 600 * 804;
// Relative on purpose of use: it resolves against the working directory, which RunFolder moves to
// a fresh folder for each of its tests.
const std::string kDir = "./Resources/calibration";
const std::string kMapDir = kDir + "/calibrationPixMap";

// A group with every member: member k holds base + k (within what a module
// can have for bases from 15 to 90).
std::string Group(double base, const std::string& skip = "", const std::string& extra = "") {
  // The order matters, since a member's value is its index added to base: with base 30, hwDelayNs
  // is 31 and colDzero3Mm, at index 5, is 35. The checks below compute their expected values from
  // these positions.
  static const char* const kMembers[] = {"frequencyMhz", "hwDelayNs",   "colDzero0Mm",  "colDzero1Mm",   "colDzero2Mm",
                                         "colDzero3Mm",  "colDzero4Mm", "colDzero5Mm", "driftRxMmPerC", "driftTxMmPerC"};
  std::string json = "{";
  for (int k = 0; k < 10; ++k) {
    // A skipped member leaves its number unused, so the members after it keep the values they have
    // in a whole group.
    if (kMembers[k] == skip) continue;
    // A size above 1 means that a member already follows the brace, so the comma comes out right
    // even when the first member is the skipped one.
    json += std::string(json.size() > 1 ? ", " : "") + '"' + kMembers[k] + "\": " + std::to_string(base + k);
  }
  return json + extra + "}";
}

// A whole calibration file; fPix tells files apart. Group i starts at 10 (i + 1).
std::string FullFile(double fPix, const std::string& freq2 = Group(30)) {
  // The default for freq2 is Group(30), the same as 10 * (2 + 1), so an untouched file follows one
  // rule for all six groups. A case passes its own freq2 to spoil a single group and leave the
  // rest whole.
  std::string json = "{";
  for (int i = 1; i <= 6; ++i) {
    json += "\"calibrationFreq" + std::to_string(i) + "\": " + (i == 2 ? freq2 : Group(10.0 * (i + 1))) + ", ";
  }
  return json + R"("opticalCenter": {"fPix": )" + std::to_string(fPix) +
         R"(, "xCenter": 300, "yCenter": 400}, "distCoefficients": {"alpha": -1e-06}})";
}

// A map filled with one byte value, so that looking at a few bytes is enough to tell which file
// was loaded.
std::string Map(char fill, size_t size = kMapBytes) { return std::string(size, fill); }

// A file to make under the run folder; a path ending in '/' is a folder.
struct File {
  // Taken relative to the working directory, so a File may only be made once RunFolder has changed
  // into its folder.
  std::string path;
  std::string content;
};

// The shipped-style defaults every case starts with unless it says otherwise.
const std::vector<File> kDefaults = {{kDir + "/default.json", FullFile(500)}, {kMapDir + "/default.bin", Map('\0')}};

// The two lines printed when a module's own file and map are both taken; the file's line comes
// before the map's.
std::string FoundLines(const std::string& file, const std::string& map) {
  return "[Brenix] Calibration file found : " + kDir + "/" + file + "\n[Brenix] Calibration map found : " + kMapDir +
         "/" + map + "\n";
}
const char kFileNotFound[] = "[Brenix] Calibration file not found.\n[Brenix] Load default calibration file.\n";
const char kMapNotFound[] = "[Brenix] Calibration map not found.\n[Brenix] Load default calibration map.\n";
// What an empty document prints: group 1 and the optical values.
const char kNothingFound[] =
    "calibrationFreq1 group not found in json file\n"
    "opticalCenter group not found in json file\nopticalCenter group not found in json file\n"
    "opticalCenter group not found in json file\ndistCoefficients group not found in json file\n";

// One row of the table: the files to lay out, the id to look for, and what must then be seen on
// standard output, in the exception, in the log and in the platform's values. The last two members
// have initializers, so a row that needs neither can end at check.
struct CalibrationCase {
  const char* name;
  std::string id;
  std::vector<File> files;  // made besides kDefaults (which withDefaults false leaves out)
  std::string out;          // standard output, whole
  std::string thrown;       // part of the exception's text; "" when none is expected
  // Called only when no exception is expected, so the rows that end in a refusal leave it null.
  std::function<void(const BrenixCapturePlatform&)> check;
  bool withDefaults = true;
  std::string logged = "";  // part of an ERROR line of the log
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of dumping the bytes of the struct.
void PrintTo(const CalibrationCase& c, std::ostream* out) { *out << c.name; }

// The values that hold when no document supplies an optical value. They differ from the 500, 300
// and 400 of the default file made by FullFile, so a check can tell "default file loaded" from
// "nothing loaded".
void ExpectDefaultsOfTheOpticalValues(const BrenixCapturePlatform& p) {
  EXPECT_EQ(p.fPix, 783.0);
  EXPECT_EQ(p.xCenter, 336.0);
  EXPECT_EQ(p.yCenter, 402.0);
  EXPECT_EQ(p.alpha, -8.30969557879369e-07);
}

// Looks at four of the ten members in each group, taken from the start, the middle and the end of
// the member list.
void ExpectGroupsZero(const BrenixCapturePlatform& p) {
  for (const CalibrationGroup& g : p.calibrationGroups) {
    EXPECT_EQ(g.frequencyMhz, 0);
    EXPECT_EQ(g.hwDelayNs, 0);
    EXPECT_EQ(g.colDzero3Mm, 0);
    EXPECT_EQ(g.driftTxMmPerC, 0);
  }
}

// What an empty document gives.
void ExpectTheDefaults(const BrenixCapturePlatform& p) {
  ExpectGroupsZero(p);
  ExpectDefaultsOfTheOpticalValues(p);
}

// What kDefaults' default.json gives.
void ExpectTheDefaultFile(const BrenixCapturePlatform& p) {
  EXPECT_EQ(p.fPix, 500.0);
  // Index 5 is calibrationFreq6, whose base in FullFile is 10 * (6 + 1) = 70; reaching it shows
  // that the groups were read to the last one.
  EXPECT_EQ(p.calibrationGroups[5].frequencyMhz, 70.0);
}

// What kDefaults' default.bin gives.
void ExpectTheDefaultMap(const BrenixCapturePlatform& p) {
  // Comparing whole vectors checks size and content together: the default map is made of zero
  // bytes, while the refused maps are filled with 's' or have no bytes.
  EXPECT_EQ(p.pixMap, std::vector<uint8_t>(kMapBytes, 0));
  EXPECT_EQ(p.pixMapWidth, 600);
  EXPECT_EQ(p.pixMapHeight, 804);
}

// A refused map was found first, so its "found" line is printed and the "not found" line is not;
// only then comes the line about the default map.
std::string RefusedMapThenDefault(const std::string& map) {
  return "[Brenix] Calibration map found : " + kMapDir + "/" + map + "\n[Brenix] Load default calibration map.\n";
}

// A module's file that is refused counts as missing: the default file follows.
std::string RefusedThenDefault(const std::string& file) {
  return "[Brenix] Calibration file found : " + kDir + "/" + file + "\n[Brenix] Load default calibration file.\n" +
         kMapNotFound;
}

// Each row fixes one rule of the search or of the reading, and its name becomes the test's name.
// The rows with withDefaults false need a default map that is wrong or absent. Where they supply
// "{}" as default.json, kNothingFound appears before the refusal, which shows that the calibration
// file is read ahead of the map. The last row has no calibration folder, and nothing is printed
// before it is refused.
const CalibrationCase kCases[] = {
    {"IdMatchedWhateverItsCaseFirstInNameOrder",
     "31E1AbC",
     {{kDir + "/31e1abc_old.json", FullFile(101)},
      {kDir + "/x31e1abc.json", FullFile(102)},
      {kDir + "/31e1abc.json", FullFile(104)},
      {kDir + "/31E1ABC.json", FullFile(103)},
      {kMapDir + "/31e1abc_old.bin", Map('o')},
      {kMapDir + "/31E1abc.BIN", Map('Z')}},
     FoundLines("31E1ABC.json", "31E1abc.BIN"),
     "",
     [](const BrenixCapturePlatform& p) {
       // Two names equal the id apart from case. "31E1ABC.json" sorts ahead of "31e1abc.json"
       // because 'E' (0x45) is below 'e' (0x65), so 103 is expected and not 104. The names with
       // "_old" or a leading "x" only contain the id and do not count.
       EXPECT_EQ(p.fPix, 103.0);
       EXPECT_EQ(p.xCenter, 300.0);
       EXPECT_EQ(p.yCenter, 400.0);
       EXPECT_EQ(p.alpha, -1e-06);
       for (int i = 0; i < 6; ++i) {
         // Index i holds calibrationFreq(i + 1), whose base is 10 * (i + 2): index 0 gives 20 for
         // the frequency, 21 for the delay and 29 for the last drift member.
         EXPECT_EQ(p.calibrationGroups[i].frequencyMhz, 10.0 * (i + 2));
         EXPECT_EQ(p.calibrationGroups[i].hwDelayNs, 10.0 * (i + 2) + 1);
         EXPECT_EQ(p.calibrationGroups[i].driftTxMmPerC, 10.0 * (i + 2) + 9);
       }
       // Fatal, because front() and back() below are undefined on an empty vector.
       ASSERT_EQ(p.pixMap.size(), kMapBytes);
       // 'Z' comes from the file ending in ".BIN", so the extension is matched whatever its case,
       // as the id is.
       EXPECT_EQ(p.pixMap.front(), 'Z');
       EXPECT_EQ(p.pixMap.back(), 'Z');
       EXPECT_EQ(p.pixMapWidth, 600);
       EXPECT_EQ(p.pixMapHeight, 804);
     }},
    {"HwDelayOnlyGivesTheFixedFrequencies",
     "abc",
     {{kDir + "/abc.json", R"({"hwDelay": {"hwDelay1": 1, "hwDelay2": 2, "hwDelay3": 3}})"}},
     "[Brenix] Calibration file found : " + kDir + "/abc.json\n" + kNothingFound + kMapNotFound,
     "",
     [](const BrenixCapturePlatform& p) {
       const double frequencies[6] = {200.0, 177.777778, 133.333333, 166.666667, 185.714286, 157.142857};
       // With delays 1, 2 and 3 in the file, the first three groups take them in order and the
       // last three all take hwDelay2. Distinct inputs make a mix-up visible.
       const double delays[6] = {1, 2, 3, 2, 2, 2};
       for (int i = 0; i < 6; ++i) {
         EXPECT_EQ(p.calibrationGroups[i].frequencyMhz, frequencies[i]) << i;
         EXPECT_EQ(p.calibrationGroups[i].hwDelayNs, delays[i]) << i;
         EXPECT_EQ(p.calibrationGroups[i].colDzero0Mm, 0);
         EXPECT_EQ(p.calibrationGroups[i].driftRxMmPerC, 0);
       }
       ExpectDefaultsOfTheOpticalValues(p);
       // No map is made for this id, so the zero-filled default.bin is what gets loaded.
       EXPECT_EQ(p.pixMap, std::vector<uint8_t>(kMapBytes, 0));
     }},
    {"Freq2WithoutFreq1LeavesEveryGroupZero",
     "abc",
     {{kDir + "/abc.json",
       "{\"calibrationFreq2\": " + Group(17) + R"(, "opticalCenter": {"fPix": 99, "xCenter": 8, "yCenter": 7}, )" +
           R"("distCoefficients": {"alpha": 5e-7}})"}},
     "[Brenix] Calibration file found : " + kDir + "/abc.json\ncalibrationFreq1 group not found in json file\n" +
         kMapNotFound,
     "",
     [](const BrenixCapturePlatform& p) {
       // Group 2 holds usable numbers, yet a missing group 1 ends the reading of groups: one "not
       // found" line is printed and none for groups 3 to 6. The optical values do not depend on
       // the groups and are still taken.
       ExpectGroupsZero(p);
       EXPECT_EQ(p.fPix, 99.0);
       EXPECT_EQ(p.alpha, 5e-7);
     }},
    {"MissingMemberReadsZero",
     "abc",
     {{kDir + "/abc.json", FullFile(105, Group(30, "colDzero3Mm"))}},
     "[Brenix] Calibration file found : " + kDir + "/abc.json\ncolDzero3Mm parameter not found in group " +
         "calibrationFreq2\n" + kMapNotFound,
     "",
     [](const BrenixCapturePlatform& p) {
       // The left-out member would have been 30 + 5 = 35. Its neighbours stay at 34 and 36, so a
       // gap affects that member alone and shifts nothing.
       EXPECT_EQ(p.calibrationGroups[1].colDzero3Mm, 0);
       EXPECT_EQ(p.calibrationGroups[1].colDzero2Mm, 34);
       EXPECT_EQ(p.calibrationGroups[1].colDzero4Mm, 36);
       EXPECT_EQ(p.fPix, 105.0);
     }},
    {"NonNumberMemberCountsAsMissing",
     "abc",
     {{kDir + "/abc.json", R"({"calibrationFreq1": {"frequencyMhz": "200", "hwDelayNs": null, "colDzero0Mm": [1],)"
                           R"( "colDzero1Mm": {}, "colDzero2Mm": true, "colDzero3Mm": 3, "colDzero4Mm": 4,)"
                           R"( "colDzero5Mm": 5, "driftRxMmPerC": 1.5, "driftTxMmPerC": -7},)"
                           R"( "opticalCenter": {"fPix": "783.5", "xCenter": 1, "yCenter": 2},)"
                           R"( "distCoefficients": 3})"}},
     "[Brenix] Calibration file found : " + kDir +
         "/abc.json\n"
         "frequencyMhz parameter not found in group calibrationFreq1\n"
         "hwDelayNs parameter not found in group calibrationFreq1\n"
         "colDzero0Mm parameter not found in group calibrationFreq1\n"
         "colDzero1Mm parameter not found in group calibrationFreq1\n"
         "colDzero2Mm parameter not found in group calibrationFreq1\n"
         "calibrationFreq2 group not found in json file\ncalibrationFreq3 group not found in json file\n"
         "calibrationFreq4 group not found in json file\ncalibrationFreq5 group not found in json file\n"
         "calibrationFreq6 group not found in json file\n"
         "fPix parameter not found in group opticalCenter\n"
         "distCoefficients group not found in json file\n" +
         kMapNotFound,
     "",
     [](const BrenixCapturePlatform& p) {
       // The text "200" is not converted to a number; it is reported and read as zero just like an
       // absent member.
       EXPECT_EQ(p.calibrationGroups[0].frequencyMhz, 0);
       EXPECT_EQ(p.calibrationGroups[0].colDzero3Mm, 3);
       EXPECT_EQ(p.calibrationGroups[0].driftRxMmPerC, 1.5);
       EXPECT_EQ(p.calibrationGroups[0].driftTxMmPerC, -7);
       // Defaults apply member by member: fPix was given as text and falls back to 783, while
       // xCenter beside it keeps the 1 from the file.
       EXPECT_EQ(p.fPix, 783.0);
       EXPECT_EQ(p.xCenter, 1.0);
       EXPECT_EQ(p.alpha, -8.30969557879369e-07);
     }},
    {"MalformedJsonTakesTheDefaultFile",
     "abc",
     {{kDir + "/abc.json", "{\"calibrationFreq1\": {\"frequencyMhz\": 200,"}},
     RefusedThenDefault("abc.json"),
     "",
     ExpectTheDefaultFile,
     true,
     "Calibration file " + kDir +
         "/abc.json: Missing a name for object member. at offset 42; the default file is loaded instead"},
    {"RootNotAnObjectTakesTheDefaultFile",
     "abc",
     {{kDir + "/abc.json", "[1, 2]"}},
     RefusedThenDefault("abc.json"),
     "",
     ExpectTheDefaultFile,
     true,
     "Calibration file " + kDir + "/abc.json: the root is not an object; the default file is loaded instead"},
    {"RefusedFileAndRefusedDefaultFileKeepTheDefaults",
     "abc",
     {{kDir + "/abc.json", "[1, 2]"}, {kDir + "/default.json", "[3]"}},
     "[Brenix] Calibration file found : " + kDir + "/abc.json\n[Brenix] Load default calibration file.\n" +
         kNothingFound + kMapNotFound,
     "",
     ExpectTheDefaults,
     true,
     "Calibration file " + kDir + "/abc.json: the root is not an object; the default file cannot stand in: "
     "Calibration file " + kDir + "/default.json: the root is not an object; the defaults hold"},
    {"RefusedDefaultFileKeepsTheDefaults",
     "abc",
     {{kDir + "/default.json", "[1, 2]"}},
     std::string(kFileNotFound) + kNothingFound + kMapNotFound,
     "",
     ExpectDefaultsOfTheOpticalValues,
     true,
     "Calibration file " + kDir + "/default.json: the root is not an object; the defaults hold"},
    {"FoldersNamedLikeTheFilesAreNotTaken",
     "abc",
     {{kDir + "/abc.json/", ""}, {kMapDir + "/ABC.bin/", ""}},
     std::string(kFileNotFound) + kMapNotFound,
     "",
     [](const BrenixCapturePlatform& p) {
       // The folders match the id by name, but no "found" line is expected for them; the search
       // goes on as if they were absent and takes the default file and map.
       EXPECT_EQ(p.fPix, 500.0);
       EXPECT_EQ(p.calibrationGroups[5].frequencyMhz, 70.0);
       EXPECT_EQ(p.pixMap, std::vector<uint8_t>(kMapBytes, 0));
     }},
    {"OutOfRangeFileTakesTheDefaultFile",
     "abc",
     {{kDir + "/abc.json", FullFile(0)}},
     RefusedThenDefault("abc.json"),
     "",
     ExpectTheDefaultFile,
     true,
     "Calibration file " + kDir + "/abc.json: opticalCenter.fPix 0 is outside 10 to 100000; the default file is loaded instead"},
    {"NoMatchingFileTakesTheDefaults",
     "abc",
     {{kDir + "/abcd.json", FullFile(101)}, {kDir + "/ab.json", FullFile(102)}, {kMapDir + "/abc.bin.old", Map('x')}},
     std::string(kFileNotFound) + kMapNotFound,
     "",
     [](const BrenixCapturePlatform& p) {
       // "abcd" and "ab" are near misses of "abc", and "abc.bin.old" has the right start but the
       // wrong extension. Had either JSON file been taken, fPix would be 101 or 102.
       EXPECT_EQ(p.fPix, 500.0);
       EXPECT_EQ(p.pixMap, std::vector<uint8_t>(kMapBytes, 0));
     }},
    // A module's map that is refused counts as missing, as its file does.
    {"MapOfTheWrongSizeTakesTheDefaultMap",
     "abc",
     {{kMapDir + "/abc.bin", Map('s', kMapBytes - 1)}},
     std::string(kFileNotFound) + RefusedMapThenDefault("abc.bin"),
     "",
     ExpectTheDefaultMap,
     true,
     "Calibration map " + kMapDir +
         "/abc.bin holds 482399 bytes; a 600 x 804 map holds 482400; the default map is loaded instead"},
    {"EmptyMapTakesTheDefaultMap",
     "abc",
     {{kMapDir + "/abc.bin", ""}},
     std::string(kFileNotFound) + RefusedMapThenDefault("abc.bin"),
     "",
     ExpectTheDefaultMap,
     true,
     "Calibration map " + kMapDir + "/abc.bin holds 0 bytes; a 600 x 804 map holds 482400; the default map is "
                                    "loaded instead"},
    // No map can stand in for a refused default: the camera is refused, naming both.
    {"RefusedMapAndDefaultMapAreRefused",
     "abc",
     {{kDir + "/default.json", "{}"}, {kMapDir + "/abc.bin", ""}, {kMapDir + "/default.bin", Map('s', 7)}},
     std::string(kFileNotFound) + kNothingFound + RefusedMapThenDefault("abc.bin"),
     "Calibration map " + kMapDir + "/abc.bin holds 0 bytes; a 600 x 804 map holds 482400; the default map cannot "
                                    "stand in: Calibration map " + kMapDir +
         "/default.bin holds 7 bytes; a 600 x 804 map holds 482400",
     nullptr,
     false},
    {"DefaultMapOfTheWrongSizeIsRefused",
     "abc",
     {{kDir + "/default.json", "{}"}, {kMapDir + "/default.bin", Map('s', kMapBytes + 1)}},
     std::string(kFileNotFound) + kNothingFound + kMapNotFound,
     "Calibration map " + kMapDir + "/default.bin holds 482401 bytes",
     nullptr,
     false},
    {"NoMapAtAllIsRefused",
     "abc",
     {{kDir + "/default.json", "{}"}, {kMapDir + "/", ""}},
     std::string(kFileNotFound) + kNothingFound + kMapNotFound,
     "Calibration map " + kMapDir + "/default.bin not found (working directory ",
     nullptr,
     false},
    {"NoCalibrationFolderIsRefused",
     "abc",
     {{"./Resources/maps/", ""}},
     "",
     "Calibration folder ./Resources/calibration cannot be read (working directory ",
     nullptr,
     false},
};

// Each test in a run folder of its own, its working directory.
class RunFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders. Tests
    // within one process reuse the path, which is why it is emptied first.
    run_ = fs::path(testing::TempDir()) / ("calibration_" + std::to_string(getpid()));
    fs::remove_all(run_);
    fs::create_directories(run_);
    // Must succeed before any file is made, because the paths in the table are relative and would
    // otherwise land in whatever folder the run started from.
    ASSERT_EQ(chdir(run_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so the process is not left with a working directory
    // that no longer exists.
    ASSERT_EQ(chdir("/"), 0);
    fs::remove_all(run_);
  }

  static void Make(const File& file) {
    // The trailing slash is the only mark of a folder; content is ignored then. Without this
    // branch "abc.json/" could not be made, as a stream cannot open a folder for writing.
    if (file.path.back() == '/') {
      fs::create_directories(file.path);
      return;
    }
    // Parents are made on demand, so a row lists just its files and the calibration and map
    // folders appear with them.
    fs::create_directories(fs::path(file.path).parent_path());
    // Binary mode keeps the byte count exact, and the temporary stream closes here, before the
    // platform reads the file.
    std::ofstream(file.path, std::ios::binary) << file.content;
  }

  fs::path run_;
};

// RunFolder supplies the folder and Make, WithParamInterface the row, so that the
// non-parameterized tests can share the same fixture.
class Calibration : public RunFolder, public testing::WithParamInterface<CalibrationCase> {};

TEST_P(Calibration, FindsReadsAndRefuses) {
  const CalibrationCase& c = GetParam();
  if (c.withDefaults) {
    // The defaults go in first, so a row that lists its own default.json or default.bin overwrites
    // the one made here.
    for (const File& file : kDefaults) Make(file);
  }
  for (const File& file : c.files) Make(file);

  BrenixCapturePlatform platform;
  // The id has to be set before the load, which uses it to pick the file and the map.
  platform.calibrationId = c.id;
  LogCapture log;
  std::string thrown;
  // Only the load runs between the start of the capture and its end, so the text can be compared
  // whole, including the order of its lines.
  testing::internal::CaptureStdout();
  try {
    platform.loadCalibration();
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  // Checked for refusals too: what was printed before the exception has to match as well.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  if (c.thrown.empty()) {
    EXPECT_EQ(thrown, "");
    if (c.check) c.check(platform);
  } else {
    // A search for part of the text, since some messages go on with the working directory, which
    // differs from run to run.
    EXPECT_NE(thrown.find(c.thrown), std::string::npos) << thrown;
  }
  if (!c.logged.empty()) {
    EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << c.logged;
  }
  // What was refused in the end never claims that a default stood in.
  if (!c.thrown.empty() || c.logged.find("the defaults hold") != std::string::npos) {
    // The message about the final outcome must agree with it: a load that threw, or fell back to
    // the built-in values, may not also log that a default file or map was loaded.
    EXPECT_FALSE(log.has(google::GLOG_ERROR, "is loaded instead")) << log.all();
  }
}

// The row names must be unique and made of letters, digits and underscores, as GoogleTest requires
// of parameter names.
INSTANTIATE_TEST_SUITE_P(Files, Calibration, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CalibrationCase>& info) { return info.param.name; });

// A second load starts from nothing: a file without groups after one with them.
TEST(CalibrationValues, EachLoadStartsAfresh) {
  BrenixCapturePlatform platform;
  CalibrationJson full, none;
  // data() and size() come from two separate temporaries with equal text, so the length fits, and
  // both live until parse returns.
  ASSERT_EQ(full.parse(FullFile(101).data(), FullFile(101).size()), 0);
  ASSERT_EQ(none.parse("{}", 2), 0);
  testing::internal::CaptureStdout();
  // A whole document prints nothing, so all of the text captured across both calls comes from the
  // second one.
  platform.applyCalibration(full);
  platform.applyCalibration(none);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kNothingFound);
  // The groups from the first document ran from 20 upwards; finding zeros proves that they were
  // cleared and not just left unread.
  ExpectTheDefaults(platform);
}

// A FIFO, a folder or a link to a device where a calibration file or map is
// looked for is never opened as one (a FIFO would hold the bring-up for ever,
// a device feed it without end): each is refused at once, saying so.
TEST_F(RunFolder, CalibrationEntriesThatAreNotRegularFilesAreRefused) {
  const struct {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers. They return void,
    // which the fatal assertion in the FIFO's entry needs.
    void (*make)(const std::string& path);
  } kinds[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"folder", [](const std::string& path) { fs::create_directories(path); }},
      {"link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
  };
  const struct {
    std::string path;    // made of the kind
    std::string logged;  // an ERROR line
    std::string thrown;  // "" when the defaults hold
    // 783 is the built-in value, used when default.json itself is the odd entry; 500 comes from a
    // good default.json. The 0 beside the refused default map is not compared with anything.
    double fPix;         // then
  } places[] = {
      {kDir + "/default.json",
       "Calibration file " + kDir + "/default.json: not a regular file; the defaults hold", "", 783},
      {kDir + "/abc.json", "Calibration file " + kDir + "/abc.json is not a regular file: not taken", "", 500},
      {kMapDir + "/default.bin", "", "Calibration map " + kMapDir + "/default.bin cannot be read: not a regular file",
       0},
      {kMapDir + "/abc.bin", "Calibration map " + kMapDir + "/abc.bin is not a regular file: not taken", "", 500},
  };
  for (const auto& kind : kinds) {
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(kind.name) + " as " + place.path);
      // Each of the 12 combinations starts from an empty tree. Removing a link deletes the link
      // and not the device it points to.
      fs::remove_all("Resources");
      for (const File& file : kDefaults) {
        // The default that would occupy the tested path is left out, because mkfifo and
        // create_symlink fail when the name already exists.
        if (file.path != place.path) Make(file);
      }
      // Needed when the tested path is the default map: only default.json has been made by then,
      // and the map folder is still missing.
      fs::create_directories(fs::path(place.path).parent_path());
      kind.make(place.path);

      BrenixCapturePlatform platform;
      platform.calibrationId = "abc";
      LogCapture log;
      std::string thrown;
      testing::internal::CaptureStdout();
      // The load runs inside the guard because opening a FIFO for reading waits for a writer, and
      // reading /dev/zero never reaches an end. The exception is caught within the lambda, so its
      // text is available afterwards.
      ReturnsWithoutHanging(
          [&] {
            try {
              platform.loadCalibration();
            } catch (const std::runtime_error& e) {
              thrown = e.what();
            }
          },
          {place.path});
      testing::internal::GetCapturedStdout();
      EXPECT_NE(thrown.find(place.thrown), std::string::npos) << thrown;
      // Searching for an empty string always succeeds, so the line above cannot notice an
      // unexpected exception; this comparison does.
      EXPECT_EQ(thrown.empty(), place.thrown.empty()) << thrown;
      if (!place.logged.empty()) {
        EXPECT_TRUE(log.has(google::GLOG_ERROR, place.logged)) << log.all();
      }
      if (place.thrown.empty()) {
        EXPECT_EQ(platform.fPix, place.fPix);
        // A full-size map shows that the default map was loaded, even where the odd entry stood in
        // the place of the module's own map.
        EXPECT_EQ(platform.pixMap.size(), kMapBytes);
      }
    }
  }
}

// Numbers the camera module cannot have refuse the whole file, naming the
// member; its range's ends are taken. (They used to be taken and the depth
// drawn from them was empty.)
TEST(CalibrationValues, NumbersOutsideWhatTheModuleCanHaveRefuseTheFile) {
  const struct {
    std::string json;
    std::string error;  // "" when taken
  } cases[] = {
      {R"({"opticalCenter": {"fPix": 0}})", "opticalCenter.fPix 0 is outside 10 to 100000"},
      {R"({"opticalCenter": {"fPix": -783}})", "opticalCenter.fPix -783 is outside 10 to 100000"},
      {R"({"opticalCenter": {"fPix": 100000.5}})", "opticalCenter.fPix 100000.5 is outside 10 to 100000"},
      {R"({"calibrationFreq1": {"frequencyMhz": 200, "hwDelayNs": 1e308}})",
       "calibrationFreq1.hwDelayNs 1e+308 is outside -100 to 100"},
      {R"({"calibrationFreq1": {"frequencyMhz": 0}})", "calibrationFreq1.frequencyMhz 0 is outside 15 to 250"},
      {R"({"calibrationFreq1": {}, "calibrationFreq3": {"frequencyMhz": 250.5}})",
       "calibrationFreq3.frequencyMhz 250.5 is outside 15 to 250"},
      {R"({"calibrationFreq6": {"colDzero5Mm": -10000.5}})", "calibrationFreq6.colDzero5Mm -10000.5 is outside"},
      {R"({"calibrationFreq2": {"driftTxMmPerC": 100.5}})", "calibrationFreq2.driftTxMmPerC 100.5 is outside -100"},
      {R"({"opticalCenter": {"xCenter": -0.5}})", "opticalCenter.xCenter -0.5 is outside 0 to 600"},
      {R"({"opticalCenter": {"yCenter": 805}})", "opticalCenter.yCenter 805 is outside 0 to 804"},
      {R"({"distCoefficients": {"alpha": 3e-6}})", "distCoefficients.alpha 3e-06 is outside -2e-06 to 2e-06"},
      {R"({"hwDelay": {"hwDelay1": 1, "hwDelay3": -1e9}})", "hwDelay.hwDelay3 -1000000000 is outside -100 to 100"},
      // The ends of each range, and numbers that are no numbers (missing).
      {R"({"opticalCenter": {"fPix": 10, "xCenter": 0, "yCenter": 804}, "distCoefficients": {"alpha": -2e-6},)"
       R"( "calibrationFreq1": {"frequencyMhz": 15, "hwDelayNs": -100, "colDzero0Mm": 10000, "driftRxMmPerC": -100},)"
       R"( "calibrationFreq2": {"frequencyMhz": 250, "hwDelayNs": "1e308"}, "hwDelay": {"hwDelay2": 100}})",
       ""},
      {R"({"opticalCenter": {"fPix": 100000, "xCenter": 600, "yCenter": 0}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    CalibrationJson json;
    EXPECT_EQ(json.parse(c.json.data(), c.json.size()), c.error.empty() ? 0 : 22);
    // Compares only as many characters as the row gives, so a row may stop before the limits. For
    // rows with an empty error this holds for any text, and the result 0 above is what shows that
    // the file was taken.
    EXPECT_EQ(json.error().substr(0, c.error.size()), c.error);
    // A refused file reads as an empty one.
    BrenixCapturePlatform platform;
    // The printed lines are captured only to keep them out of the test's output; their wording is
    // checked by the table of files above.
    testing::internal::CaptureStdout();
    platform.applyCalibration(json);
    testing::internal::GetCapturedStdout();
    // One bad number discards the good ones beside it: the row with hwDelayNs 1e308 also has a
    // valid frequency of 200, which must read as zero.
    if (!c.error.empty()) ExpectTheDefaults(platform);
  }
}

// Brackets nested 200,000 deep are parsed without recursion: refused, or read,
// but never the end of the program (its stack).
TEST(CalibrationValues, DeepNestingDoesNotTakeTheStack) {
  // The three rows cover an unclosed nest, whose error falls at its end, offset 200000; a balanced
  // nest of 100,000, which is valid JSON with an array as root; and a nest in the place of fPix,
  // which parses and is then no number.
  const size_t depth = 200000;
  const struct {
    std::string json;
    int result;
    std::string error;
  } cases[] = {
      {std::string(depth, '['), 22, "Invalid value. at offset 200000"},
      {std::string(depth / 2, '[') + std::string(depth / 2, ']'), 22, "the root is not an object"},
      {R"({"opticalCenter": {"fPix": )" + std::string(depth, '[') + std::string(depth, ']') + "}}", 0, ""},
  };
  for (const auto& c : cases) {
    CalibrationJson json;
    EXPECT_EQ(json.parse(c.json.data(), c.json.size()), c.result);
    // Compared whole, so an accepted document must also leave the error text empty.
    EXPECT_EQ(json.error(), c.error);
  }
}

TEST(BoardInformation, SdVersionAndItsRefusals) {
  struct Case {
    std::string bytes;  // as read from the record
    int64_t version;    // -1: refused
    const char* text;   // part of the refusal
  };
  // The first line starting with "SD " decides: "SD 3b" is refused although "SD 4" follows.
  // 4294967295 is the largest 32-bit value and is taken, one more is refused. The rows with an
  // embedded zero byte give their length, 10 and 11, because a string built from the literal alone
  // would stop at that byte; the text ends there, so the "SD 6" behind it is not seen.
  const Case cases[] = {
      {"i2c0 secure\ni2c1\nspi0 delay_index\nSD 3\n", 3, ""},
      {"SD 12\r\nSD 4\n", 12, ""},
      {"board\nSD  42  ", 42, ""},
      {"SD 4294967295", 4294967295, ""},
      {std::string("SD 5\0SD 6\n", 10), 5, ""},
      {std::string("i2c0\n\0SD 6\n", 11), -1, "No \"SD \" line in the board information text"},
      {"", -1, "No \"SD \" line"},
      {"sd 3\nSD3\n", -1, "No \"SD \" line"},
      {"SD x3\n", -1, "holds no version number: \"SD x3\""},
      {"SD 3b\nSD 4\n", -1, "holds no version number: \"SD 3b\""},
      {"SD \n", -1, "holds no version number"},
      {"SD -1\n", -1, "holds no version number"},
      {"SD 4294967296\n", -1, "holds no version number"},
  };
  for (const Case& c : cases) {
    // The record's bytes become text first, which is where the cut at a zero byte belongs; the
    // parser then works on lines only.
    const std::string text =
        boardInformationText(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    try {
      EXPECT_EQ(parseSdVersion(text), c.version) << c.bytes;
    } catch (const std::runtime_error& e) {
      // A row with a real version that throws fails here and shows the message; a row with -1 must
      // also carry its part of the refusal.
      EXPECT_EQ(c.version, -1) << c.bytes << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
