/*
 * Pins down the small value types of the API: the profile, format and size tables, streams,
 * buffers, controls and the dark calibration word. Most cases hold expected rows beside the
 * library's table, or feed rows through one method, so a changed index, order, number or text
 * fails with the row that differs. The case for printed texts relies on two helpers, because those
 * texts contain object addresses that change from run to run. No camera, manager or pipeline is
 * involved.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "buffer.h"
#include "controls.h"
#include "hardware_accelerator.h"
#include "ipp_interface.h"
#include "request.h"
#include "size.h"
#include "stream.h"

using namespace TofFramework;
using namespace TofFramework::Stream;

namespace {

// Lower-case digits without a "0x" prefix, which the caller adds itself.
std::string hexAddress(const void* p) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(p);
    return out.str();
}

// The address after "@0x" differs between runs: replaced by "*".
std::string masked(std::string text) {
    // The search resumes just past the previous match, so nested objects are masked too:
    // "A@0x7f{B@0x12}" becomes "A@0x*{B@0x*}".
    for (size_t at = text.find("@0x"); at != std::string::npos; at = text.find("@0x", at + 1)) {
        // When an address ends the text, this is npos; the count passed to replace is then huge
        // and is cut at the end of the string.
        const size_t digits = text.find_first_not_of("0123456789abcdef", at + 3);
        text.replace(at + 3, digits - (at + 3), "*");
    }
    return text;
}

}  // namespace

// Position and id differ: the high fps profiles 4 and 5 sit next to their normal versions, and id
// 3 comes last. Code that indexes the table by id would pick the wrong profile.
TEST(TofTypes, ProfilesInOfferOrder) {
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "1F short range"}, {1, "2F mid range"},          {4, "2F mid range high fps"},
        {2, "3F mid range"},   {5, "3F mid range high fps"}, {3, "3F long range"}};
    // Must stop the test on a mismatch, since the loop indexes both tables with one counter.
    ASSERT_EQ(std::size(streamProfiles), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(streamProfiles[i].id, expected[i].first) << i;
        EXPECT_EQ(streamProfiles[i].description, expected[i].second) << i;
    }
    // Equality looks at the id alone: id 4 with a different description still equals the entry at
    // index 2.
    EXPECT_EQ(StreamProfile(4, "other text"), streamProfiles[2]);
}

TEST(TofTypes, PixelFormatTable) {
    struct Row {
        const char* label;
        int nbpp, frame, subframe;
    };
    const Row rows[18] = {
        {"PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16", 16, 1, 3},
        {"PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16_2F", 16, 2, 3},
        {"PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW16_3F", 16, 3, 3},
        {"PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P", 12, 1, 3},
        {"PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F", 12, 2, 3},
        {"PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F", 12, 3, 3},
        {"PX_FMT_INPHASE_1F_RAW16", 32, 1, 1},
        {"PX_FMT_INPHASE_2F_RAW16", 32, 2, 1},
        {"PX_FMT_INPHASE_3F_RAW16", 32, 3, 1},
        {"PX_FMT_QUADRATURE_1F_RAW16", 32, 1, 1},
        {"PX_FMT_QUADRATURE_2F_RAW16", 32, 2, 1},
        {"PX_FMT_QUADRATURE_3F_RAW16", 32, 3, 1},
        {"PX_FMT_AMBIENT_RAW16", 32, 1, 1},
        {"PX_FMT_AMPLITUDE_RAW16", 32, 1, 1},
        {"PX_FMT_CONFIDENCE_RAW16", 32, 1, 1},
        {"PX_FMT_DEPTH_RAW16", 16, 1, 1},
        {"PX_FMT_DEPTH16", 16, 1, 1},
        {"PX_FMT_POINT_CLOUD", 16, 1, 1},
    };
    // The code doubles as the array index, so a format inserted in the middle would break lookups
    // by code as well as the rows after it.
    for (uint32_t code = 0; code < 18; ++code) {
        const PixelFormat& f = pixelFormats[code];
        EXPECT_EQ(f.code, code);
        EXPECT_EQ(f.label, rows[code].label);
        EXPECT_EQ(f.nbpp, rows[code].nbpp) << f.label;
        EXPECT_EQ(f.frame, rows[code].frame) << f.label;
        EXPECT_EQ(f.subframe, rows[code].subframe) << f.label;
    }
    // The named constant is the table entry itself, not a copy, so both have the same address.
    EXPECT_EQ(&PX_FMT_DEPTH16, &pixelFormats[16]);
}

TEST(TofTypes, SizeTable) {
    struct Row {
        const char* label;
        uint32_t width, height;
    };
    // After ANY_SIZE the rows follow the text order of the labels, not the numbers: W150xH201
    // precedes W24xH24, and W600xH1614 precedes W600xH804.
    const Row rows[14] = {{"ANY_SIZE", 0, 0},       {"W150xH201", 150, 201},
                          {"W24xH24", 24, 24},      {"W25xH33", 25, 33},
                          {"W300xH402", 300, 402},  {"W336xH402", 336, 402},
                          {"W37xH50", 37, 50},      {"W480xH640", 480, 640},
                          {"W600xH1614", 600, 1614}, {"W600xH804", 600, 804},
                          {"W640xH480", 640, 480},  {"W672xH1613", 672, 1613},
                          {"W672xH804", 672, 804},  {"W75xH100", 75, 100}};
    for (size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(sizes[i].label, rows[i].label);
        EXPECT_EQ(sizes[i].width, rows[i].width) << rows[i].label;
        EXPECT_EQ(sizes[i].height, rows[i].height) << rows[i].label;
        // The size is a pixel count, for example 672 * 1613 = 1083936, and 0 for ANY_SIZE.
        EXPECT_EQ(sizes[i].size, rows[i].width * rows[i].height) << rows[i].label;
    }
    EXPECT_EQ(&W672xH1613, &sizes[11]);
}

// The product is computed once by the constructor: 600 * 1614 = 968400 remains after the width
// becomes 10. To change dimensions, build a new Size, or the count goes stale.
TEST(TofTypes, SizeIsFixedAtConstruction) {
    Size s(600, 1614, "W600xH1614");
    EXPECT_EQ(s.size, 600u * 1614u);
    s.width = 10;
    EXPECT_EQ(s.size, 600u * 1614u);
}

TEST(TofTypes, PixelFormatsCompareAndOrderByCode) {
    // Shares only the code 16 with PX_FMT_DEPTH16; the other arguments differ, which shows that
    // comparison ignores them.
    const PixelFormat renamed(16, 8, 2, 2, "another label");
    EXPECT_EQ(renamed, PX_FMT_DEPTH16);
    EXPECT_NE(renamed, PX_FMT_DEPTH_RAW16);
    SizeMap map;
    map[PX_FMT_DEPTH16] = {W600xH804};
    map[PX_FMT_AMBIENT_RAW16] = {W300xH402};
    map[renamed].push_back(W75xH100);  // same key as PX_FMT_DEPTH16
    ASSERT_EQ(map.size(), 2u);
    // The map sorts by code, so ambient (12) comes before depth (16) although it was inserted
    // second.
    EXPECT_EQ(map.begin()->first.code, 12u);
    // The depth entry holds W600xH804 and the W75xH100 appended through the renamed key.
    EXPECT_EQ(map.rbegin()->second.size(), 2u);
}

TEST(TofTypes, SizeForTakesTheWidestAndTheEarlierOfEqualWidths) {
    // As wide as W600xH804 but far smaller in area, so the "equal widths" case shows that only
    // width counts and that a tie keeps the earlier entry.
    const Size firstWide(600, 10, "first 600");
    struct Case {
        const char* what;
        std::vector<Size> offered;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"widest first", {W600xH804, W300xH402, W150xH201}, "W600xH804"},
        {"widest later", {W75xH100, W672xH804, W300xH402}, "W672xH804"},
        {"equal widths", {W150xH201, firstWide, W600xH804}, "first 600"},
        {"one size", {W24xH24}, "W24xH24"},
    };
    for (const Case& c : cases) {
        Stream::Stream s(1, streamProfiles[0], "Depth", {PX_FMT_DEPTH16},
                         {{PX_FMT_DEPTH16, c.offered}}, c.offered.size() > 1);
        EXPECT_EQ(s.sizeFor(PX_FMT_DEPTH16).label, c.expected) << c.what;
        // A format the stream does not offer has no size.
        EXPECT_EQ(s.sizeFor(PX_FMT_AMBIENT_RAW16).size, 0u) << c.what;
        // The empty label sets this result apart from ANY_SIZE, which also has size 0 but carries
        // its own label.
        EXPECT_EQ(s.sizeFor(PX_FMT_AMBIENT_RAW16).label, "") << c.what;
    }
}

TEST(TofTypes, StreamInfoPropertyIsIntegerTextOrEmptyText) {
    StreamInfo info("Input", {PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P},
                    {{PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P, {W600xH1614}}});
    // A missing key yields the string alternative, not an integer 0. Callers must check the type
    // first, because std::get<int32_t> on this value throws.
    const PropertyValue absent = info.getProperty(0);
    ASSERT_TRUE(std::holds_alternative<std::string>(absent));
    EXPECT_EQ(std::get<std::string>(absent), "");

    info.properties[0] = 4096;
    info.properties[7] = std::string("text");
    ASSERT_TRUE(std::holds_alternative<int32_t>(info.getProperty(0)));
    EXPECT_EQ(std::get<int32_t>(info.getProperty(0)), 4096);
    EXPECT_EQ(std::get<std::string>(info.getProperty(7)), "text");
}

TEST(TofTypes, BufferFlagsOnLendingAndDelivery) {
    struct Case {
        int32_t created, lent, delivered;
    };
    // Delivery clears "queued" and sets "filled"; other bits stay.
    const Case cases[] = {{1, 2, 4}, {0, 2, 4}, {7, 2, 4}};
    for (const Case& c : cases) {
        Buffer b(nullptr, 0, 0, c.created, "in0");
        b.markQueued();
        EXPECT_EQ(b.flags, c.lent);
        b.markFilled();
        EXPECT_EQ(b.flags, c.delivered);
    }
    // The loop cannot show that delivery keeps other bits, since lending has already cleared them.
    // Here lending is skipped: 3 loses bit 2, gains bit 4 and keeps bit 1, giving 5.
    Buffer filledWithExtraBit(nullptr, 0, 0, 3, "in1");
    filledWithExtraBit.markFilled();
    EXPECT_EQ(filledWithExtraBit.flags, 5);
}

TEST(TofTypes, EveryTextWithTheAddressMasked) {
    const Size size(640, 480, "W640xH480");
    const StreamProfile profile(5, "3F mid range high fps");
    StreamInfo info("Sensor", {}, {});
    Stream::Stream stream(0, streamProfiles[0], "Sensor", {PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P},
                          {}, false);
    stream.config.pixelFormat = PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F;
    stream.config.m_buffer_count = 9;
    stream.config.size = W600xH1614;
    // The config's active flag is separate from the stream's own: the expected text below has
    // m_is_active:1 inside the config but is_active:0 on the stream.
    stream.config.m_is_active = true;
    stream.is_configured = true;
    int memory = 0;
    const Buffer buffer(&memory, 8, 100, 6, "Depth0");
    std::ostringstream pointer;
    // The buffer's memory pointer is printed without "@", so masking leaves it alone. Its format
    // depends on the standard library, hence the expected text is built with the same stream
    // operator.
    pointer << static_cast<void*>(&memory);
    const HardwareAccelerator accelerator("Vendor", "Device", true);
    Request request(nullptr);
    request.setStatus(Request::STATUS_PROCESSING);
    const IPPInterface::BufferEvent event(IPPInterface::BufferEvent::RESTART);

    // Used twice below, alone and nested in the stream's text. The size 968400 is 600 * 1614.
    const std::string configText =
        "StreamConfig@0x*{PixelFormat@0x*{code:5, nbpp:12, frame:3, subframe:3, "
        "label:PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F}, m_buffer_count:9, "
        "Size@0x*{width:600, height:1614, size:968400}, m_is_active:1}";
    // Spacing differs between types, such as "Buffer@0x*: {" and "Stream@0x*{ name", and is
    // compared exactly. Enumerations print as numbers: the processing status as 3, the restart
    // event as -2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {size.toString(), "Size@0x*{width:640, height:480, size:307200}"},
        {PX_FMT_DEPTH16.toString(),
         "PixelFormat@0x*{code:16, nbpp:16, frame:1, subframe:1, label:PX_FMT_DEPTH16}"},
        {profile.toString(), "StreamProfile@0x*{id:5, description:3F mid range high fps}"},
        {stream.config.toString(), configText},
        {info.toString(), "StreamInfo@0x*{name:Sensor}"},
        {stream.toString(), "Stream@0x*{ name:Sensor, " + configText +
                                ", is_active:0, is_configured:1, owner_id: 0, is_downscalable: 0 }"},
        {buffer.toString(), "Buffer@0x*: {buffer:" + pointer.str() +
                                ", offset:8, size:100, flags:6, label:Depth0}"},
        {accelerator.toString(),
         "HardwareAccelerator@0x*{vendor: Vendor, name: Device, is_selected: 1 }"},
        {request.toString(), "Request@0x*{status:3}"},
        {event.toString(), "BufferEvent@0x*{event:-2 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked(c.first), c.second);
    // The masked part is the object's own address.
    EXPECT_EQ(size.toString().substr(0, 7 + hexAddress(&size).size()),
              "Size@0x" + hexAddress(&size));
}

TEST(TofTypes, ControlsAreReadThroughTheirValueType) {
    Control<double> exposure(CTRL_ID_EXPOSURE, 0.35);
    // Reads go through the base pointer because that is how devices receive controls, without
    // knowing the value type.
    IControlId* generic = &exposure;
    ASSERT_NE(controlAs<double>(generic), nullptr);
    EXPECT_DOUBLE_EQ(controlAs<double>(generic)->value, 0.35);
    EXPECT_EQ(controlAs<int>(generic), nullptr);  // a wrong type is refused, not reinterpreted
    // Null in gives null out, so a single check on the result covers both a missing control and a
    // wrong type.
    EXPECT_EQ(controlAs<bool>(static_cast<IControlId*>(nullptr)), nullptr);
}

TEST(TofTypes, DarkCalibrationIsOneWordWithA16BitPedestal) {
    // Padding or a wider field would change these sizes; the dark calibration has to fit the 32
    // bits that toWord() returns.
    EXPECT_EQ(sizeof(QuillfinDarkCalConfig), 4u);
    EXPECT_EQ(sizeof(QuillfinPhasePattern), 10u);
    struct Case {
        uint8_t mode, leakyness;
        uint16_t pedestal;
        uint32_t word;
    };
    // Mode sits in the lowest bits, leakyness from bit 8 and the pedestal in the upper half: 1 +
    // (7 << 8) + (64 << 16) = 0x00400701. The second row fills the pedestal's high byte as well,
    // which a pedestal cut to 8 bits would lose.
    const Case cases[] = {{1, 7, 64, 0x00400701u}, {0, 15, 0x1234, 0x12340f00u}, {0, 0, 0, 0u}};
    for (const Case& c : cases) {
        QuillfinDarkCalConfig config;
        config.mode = c.mode;
        config.leakyness = c.leakyness;
        config.pedestal = c.pedestal;
        EXPECT_EQ(config.toWord(), c.word);
        // Repeats the check through a Control, so the fields must also survive being stored and
        // read back by type.
        Control<QuillfinDarkCalConfig> control(CTRL_ID_DARK_CALIBRATION, config);
        EXPECT_EQ(controlAs<QuillfinDarkCalConfig>(&control)->value.toWord(), c.word);
    }
}
