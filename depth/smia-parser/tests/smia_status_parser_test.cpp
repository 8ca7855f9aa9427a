/*
 * Renders sensor frames from known settings, some deliberately damaged, and checks what
 * StatusLineDecoder and SmiaStatusParser make of them. In the decoder tests a FrameGenerator turns
 * settings and a sub-frame tag into raw bytes, and decode() hands an exact copy to the decoder.
 * The returned event, the record and the captured log messages are then compared with expected
 * values. Decoder and sequence state carry over from frame to frame within a test, so the order of
 * frames decides the events. The parser tests at the end build single status blocks by hand and
 * check byte positions directly.
 */
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framegen.h"
#include "smia_status_parser.h"
#include "status_block.h"

using QX77R4IppOpencl::Metadata;
using namespace qzr::framegen;

namespace {

// Collects the log messages sent while it is in scope, so a test can check which complaint was
// made. Messages logged before its construction are missed, which is why it is declared ahead of
// the call under test.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    // The destructor body runs before the members are destroyed, so glog drops its pointer to this
    // sink while `lines` still exists.
    ~LogCapture() override { google::RemoveLogSink(this); }
    using google::LogSink::send;
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override {
        // The text comes as pointer and length and is copied, because glog's buffer is not kept
        // after the call.
        lines.emplace_back(message, length);
    }
    // Counts messages, not occurrences: a message that contains the text twice adds one.
    int count(const std::string& text) const {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    std::vector<std::string> lines;
};

// One decoded frame: the returned event next to the record, so that both can be checked together.
struct Decoded {
    int32_t event;
    Metadata record;
};

// The frame is copied into an allocation of exactly its length, so that the sanitizer
// reports any read past it.
Decoded decode(StatusLineDecoder& decoder, SubFrameSequenceState& sequence,
               const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // The decoder expects a zeroed record, and the tests rely on it: a field it leaves alone must
    // read as 0.
    Decoded d{0, Metadata{}};
    // An empty frame is passed as null explicitly, since data() of an empty vector may or may not
    // be null.
    d.event = decoder.decode(exact.empty() ? nullptr : exact.data(), exact.size(), sequence, d.record);
    return d;
}

// Values are chosen so that a mix-up shows: the window offsets differ, each frequency has its own
// exposure and phase offset, and a negative phase and temperature exercise sign handling.
// Orientation 2 sets just one of its two bits, so swapped mirror flags would be noticed.
SensorSettings distinctiveSettings() {
    SensorSettings s;
    s.frequencies = 3;
    s.windowX = 17;
    s.windowY = 9;
    s.modulationHz[1] = 177777778u;
    s.modulationHz[2] = 133333333u;
    s.setExposureMs(0, 0.35);
    s.setExposureMs(1, 0.2);
    s.setExposureMs(2, 0.5);
    s.globalPhaseOffset[0] = 1;
    s.globalPhaseOffset[1] = -2;
    s.globalPhaseOffset[2] = 23;
    const uint8_t columns[6] = {1, 3, 5, 7, 9, 11};
    std::copy(columns, columns + 6, s.columnPhaseOffsets);
    s.orientation = 2;
    s.sensorTemperature = -5.25;
    s.footerTemperature = 31.7;
    return s;
}

}  // namespace

// Every field the generator writes comes back through the decoder, for frames of exactly
// 1,452,600 bytes whose footer look-ahead would lie one byte past the frame.
TEST(StatusLineDecoder, EveryFieldReadsBackOverAWrappingSequence) {
    const SensorSettings s = distinctiveSettings();
    FrameGenerator gen(s);
    // 4 top lines, 1608 pixel lines and 2 footer lines of 900 bytes: 1614 * 900 = 1,452,600.
    ASSERT_EQ(gen.frameBytes(), 1452600u);
    StatusLineDecoder decoder(900, 3, 3);
    SubFrameSequenceState sequence;
    // The counter goes up by one per frequency, so the three frequencies carry 0xFFFE, 0xFFFF and
    // 0x0000 and the 16-bit wrap falls inside the sequence.
    SubFrameSequencer sensor(3, 0xFFFE);
    const int events[9] = {3, 0, 0, 0, 0, 0, 0, 0, 4};
    for (int i = 0; i < 9; ++i) {
        SubFrameTag tag = sensor.next();
        Decoded d = decode(decoder, sequence, gen.render(tag));
        const Metadata& m = d.record;
        const int f = tag.frequencyIndex;
        SCOPED_TRACE(i);
        EXPECT_EQ(d.event, events[i]);
        EXPECT_EQ(m.modelId, 0x58375234u);
        EXPECT_EQ(m.statusLength, 3600);
        EXPECT_EQ(m.frameCounter, tag.frameCounter);
        EXPECT_EQ(m.frequencyIndex, tag.frequencyIndex);
        EXPECT_EQ(m.subFrameIndex, tag.subFrameIndex);
        EXPECT_EQ(m.sequenceStart, i == 0 ? 1 : 0);
        EXPECT_EQ(m.sequenceComplete, i == 8 ? 1 : 0);
        EXPECT_EQ(m.windowX, 17);
        EXPECT_EQ(m.windowWidth, 600);
        EXPECT_EQ(m.windowY, 9);
        EXPECT_EQ(m.windowHeight, 804);
        EXPECT_EQ(m.modulationFrequency, s.modulationHz[f]);
        // The reading counts steps of 15 degrees: 1, -2 and 23 become 15, -30 and 345. Column
        // offsets count steps of 30, so 11 becomes 330.
        EXPECT_EQ(m.globalPhaseOffset, s.globalPhaseOffset[f] * 15);
        for (int j = 0; j < 6; ++j) EXPECT_EQ(m.columnPhaseOffsets[j], s.columnPhaseOffsets[j] * 30);
        EXPECT_EQ(m.lowBits11A, 2);
        EXPECT_EQ(m.mirrorFlag1, 0);
        EXPECT_EQ(m.mirrorFlag2, 1);
        EXPECT_FLOAT_EQ(m.sensorTemperature, -5.25f);
        EXPECT_FLOAT_EQ(m.footerTemperature, 31.7f);
        EXPECT_NEAR(m.timingValue, s.exposureMs(f), 1e-5);
    }
    // One sound frame is enough to teach both parsers, so the later frames of the loop are read by
    // learned position instead of by walking the tags.
    EXPECT_TRUE(decoder.top().learned());
    EXPECT_TRUE(decoder.bottom().learned());

    // The mirror flags follow the orientation bits, one per axis.
    SensorSettings o = s;
    for (int orientation = 0; orientation < 4; ++orientation) {
        o.orientation = uint8_t(orientation);
        gen.setSettings(o);
        // Sub-frame 1 of frequency 0 can begin a sequence at any time, so the record is filled in
        // each round. Any other tag repeated like this would be refused with event 2 and leave the
        // flags 0.
        Decoded d = decode(decoder, sequence, gen.render({0, 0, 1}));
        EXPECT_EQ(d.record.mirrorFlag1, orientation & 1);
        EXPECT_EQ(d.record.mirrorFlag2, orientation >> 1);
    }
}

// Readings are signed 16-bit numbers with a unit per field. The sensor temperature counts quarter
// degrees: 0x0061 is 97, giving 24.25, and 0xFFFB is -5, giving -1.25. The footer temperature
// counts tenths: 0x00F3 is 243, giving 24.3, and 0xFFE7 is -25, giving -2.5.
TEST(StatusLineDecoder, ReadingsBecomeUnits) {
    struct Case {
        double sensor, footer;
        int16_t phase;
        float sensorDegrees, footerDegrees;
        int16_t phaseDegrees;
    } cases[] = {
        {24.25, 24.3, 1, 24.25f, 24.3f, 15},  // readings 0x0061, 0x00F3
        {-1.25, -2.5, -2, -1.25f, -2.5f, -30},  // readings 0xFFFB, 0xFFE7, 0xFFFE
    };
    for (const Case& c : cases) {
        SensorSettings s;
        s.sensorTemperature = c.sensor;
        s.footerTemperature = c.footer;
        s.globalPhaseOffset[0] = c.phase;
        FrameGenerator gen(s);
        StatusLineDecoder decoder(900, 1, 3);
        SubFrameSequenceState sequence;
        Metadata m = decode(decoder, sequence, gen.render({0, 0, 1})).record;
        EXPECT_FLOAT_EQ(m.sensorTemperature, c.sensorDegrees);
        EXPECT_FLOAT_EQ(m.footerTemperature, c.footerDegrees);
        EXPECT_EQ(m.globalPhaseOffset, c.phaseDegrees);
        // The generator's default column offsets in degrees; at 30 degrees a step they are the
        // readings 0, 2, 4, 6, 8 and 10.
        const uint16_t columns[6] = {0, 60, 120, 180, 240, 300};
        EXPECT_TRUE(std::equal(columns, columns + 6, m.columnPhaseOffsets));
    }
}

// The exposure time depends on the pixel clock, so a clock of 0 leaves it at 0 with one message.
// The frame itself is still accepted as the start of a sequence.
TEST(StatusLineDecoder, ZeroPixelClockGivesNoExposureTime) {
    SensorSettings s;
    s.pixelClockHz = 0;
    FrameGenerator gen(s);
    StatusLineDecoder decoder(900, 1, 3);
    SubFrameSequenceState sequence;
    LogCapture log;
    Decoded d = decode(decoder, sequence, gen.render({0, 0, 1}));
    EXPECT_EQ(d.event, 3);
    EXPECT_EQ(d.record.timingValue, 0.0f);
    EXPECT_EQ(log.count("no exposure time"), 1);
}

// Events: 3 starts a sequence when none is running, 1 starts one while another is unfinished, 0
// continues, 4 completes, and 2 refuses a sub-frame out of sequence. After a 2 the sequence is
// given up: further sub-frames get 2 until sub-frame 1 of frequency 0 arrives, which then yields 3
// and not 1.
TEST(StatusLineDecoder, EventsOfSequences) {
    struct Case {
        const char* name;
        int frequencies;
        // Each tag is frame counter, frequency index, sub-frame index. The counter must equal the
        // first one plus the frequency index, and the position is f * 3 + e - 1. Tag {6, 1, 0}
        // gives 1 * 3 + 0 - 1 = 2, just what is expected after two sub-frames, and {6, 0, 4} gives
        // 3 after three; both must fail on their index ranges instead.
        std::vector<SubFrameTag> tags;
        std::vector<int> events;
    } cases[] = {
        {"three frequencies",
         3,
         {{100, 0, 1}, {100, 0, 2}, {100, 0, 3}, {101, 1, 1}, {101, 1, 2}, {101, 1, 3},
          {102, 2, 1}, {102, 2, 2}, {102, 2, 3}},
         {3, 0, 0, 0, 0, 0, 0, 0, 4}},
        {"lost sub-frame", 2,
         {{5, 0, 1}, {5, 0, 2}, {6, 1, 1}, {6, 1, 2}, {6, 1, 3}, {7, 0, 1}, {7, 0, 2}},
         {3, 0, 2, 2, 2, 3, 0}},
        {"start in the middle", 2,
         {{5, 0, 1}, {5, 0, 2}, {9, 0, 1}, {9, 0, 2}, {9, 0, 3}, {10, 1, 1}, {10, 1, 2}, {10, 1, 3}},
         {3, 0, 1, 0, 0, 0, 0, 4}},
        {"counter changes within a frequency", 2, {{5, 0, 1}, {5, 0, 2}, {6, 0, 3}, {5, 0, 1}}, {3, 0, 2, 3}},
        {"counter one too far at the next frequency", 2,
         {{5, 0, 1}, {5, 0, 2}, {5, 0, 3}, {7, 1, 1}}, {3, 0, 0, 2}},
        {"counter wraps", 2,
         {{0xFFFF, 0, 1}, {0xFFFF, 0, 2}, {0xFFFF, 0, 3}, {0, 1, 1}, {0, 1, 2}, {0, 1, 3}},
         {3, 0, 0, 0, 0, 4}},
        {"repeated sub-frame", 1, {{5, 0, 1}, {5, 0, 2}, {5, 0, 2}, {5, 0, 3}, {6, 0, 1}}, {3, 0, 2, 2, 3}},
        {"repeated first sub-frame", 1, {{5, 0, 1}, {5, 0, 1}, {5, 0, 2}, {5, 0, 3}}, {3, 1, 0, 4}},
        // The position would match, but frequency 1 and sub-frame 0 do not exist here.
        {"indices outside the format", 1, {{5, 0, 1}, {5, 0, 2}, {6, 1, 0}}, {3, 0, 2}},
        {"sub-frame index 4", 2, {{5, 0, 1}, {5, 0, 2}, {5, 0, 3}, {6, 0, 4}}, {3, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SensorSettings s;
        s.frequencies = c.frequencies;
        FrameGenerator gen(s);
        StatusLineDecoder decoder(900, c.frequencies, 3);
        // A new state per case, since a sequence left unfinished by the previous case would turn
        // the first 3 into a 1.
        SubFrameSequenceState sequence;
        std::vector<int> events;
        for (const SubFrameTag& tag : c.tags) {
            Decoded d = decode(decoder, sequence, gen.render(tag));
            events.push_back(d.event);
            if (d.event == 2) {
                // Out of sequence keeps only the sequence fields.
                EXPECT_EQ(d.record.statusLength, 3600);
                EXPECT_EQ(d.record.frameCounter, tag.frameCounter);
                EXPECT_EQ(d.record.modelId, 0u);
                EXPECT_EQ(d.record.windowWidth, 0);
            }
            EXPECT_EQ(d.record.sequenceComplete, d.event == 4 ? 1 : 0);
        }
        EXPECT_EQ(events, c.events);
    }
}

// The generator's sequence faults, as the dispatch of raw frames meets them.
TEST(StatusLineDecoder, SequenceFaultsOfTheSensor) {
    FrameGenerator gen;
    StatusLineDecoder decoder(900, 1, 3);
    SubFrameSequenceState sequence;
    SubFrameSequencer sensor(1, 0xFFFF);
    // Advances the sensor by one sub-frame and returns only its event. The faults set on the
    // sensor below apply to the following call, so the order of these lines is the test itself.
    auto next = [&] { return decode(decoder, sequence, gen.render(sensor.next())).event; };
    std::vector<int> events;
    events.push_back(next());  // 0xFFFF: 1
    events.push_back(next());  // 2
    sensor.loseNext();         // 3 never arrives
    events.push_back(next());  // 0: 1, a restart
    sensor.repeatNext();
    events.push_back(next());  // 0: 1 again, a restart again
    events.push_back(next());  // 0: 2
    // The position is right here, but the counter no longer matches that of the sequence's first
    // sub-frame, so the event is 2 and the next sub-frame 1 gives 3.
    sensor.miscountNext(1);
    events.push_back(next());  // 0: 3 counted as 1
    events.push_back(next());  // 1: 1
    events.push_back(next());
    events.push_back(next());
    EXPECT_EQ(events, (std::vector<int>{3, 0, 1, 1, 0, 2, 3, 0, 4}));
}

// Each damaged frame is refused (event 2) or described as far as it can be read; none
// teaches the parsers positions, so a sound frame after it reads correctly.
TEST(StatusLineDecoder, DamagedFramesAreRefusedOrDescribed) {
    // Damage to apply and what must follow: the event, the length reported for the top block, and
    // a part of the message logged.
    struct Case {
        const char* name;
        Corruption damage;
        int event;
        int statusLength;
        const char* message;
    };
    // Builds a Corruption with a single fault, leaving its other members at their defaults, so
    // each case tests one kind of damage.
    auto with = [](auto set) {
        Corruption c;
        set(c);
        return c;
    };
    const Case cases[] = {
        {"first byte of the block", with([](Corruption& c) { c.badStartLine = 0; }), 2, 0, "TAG  10 not found"},
        {"first byte of line 2", with([](Corruption& c) { c.badStartLine = 2; }), 2, 0, "TAG  10 not found"},
        {"first byte of the footer", with([](Corruption& c) { c.badStartLine = 5; }), 3, 3600,
         "TAG  10 not found"},
        {"short line", with([](Corruption& c) { c.shortLine = 1; }), 3, 3599,
         "Incorrect Status line size !! 899 bytes read instead of 900"},
        {"short last line", with([](Corruption& c) { c.shortLine = 3; }), 3, 3599,
         "Incorrect Status line size !! 899 bytes read instead of 900"},
        // The frame is then one byte short of what its pixel lines and footer need.
        {"short footer line", with([](Corruption& c) { c.shortLine = 4; }), 2, 3600, "is shorter than"},
        {"address out of range", with([](Corruption& c) { c.outOfRangeAddressLine = 2; }), 3, 3600,
         "CCI address of 2048 exceed max value !!! "},
        {"unknown tag", with([](Corruption& c) { c.unknownTagLine = 3; }), 3, 3600, "Unknown SMIA value  "},
        {"wrong model id", with([](Corruption& c) { c.wrongModelId = true; }), 3, 3600,
         "Incorrect status line "},
        {"one byte short", with([](Corruption& c) { c.truncateTo = 1452599; }), 2, 3600, "is shorter than"},
        {"cut in the pixel data", with([](Corruption& c) { c.truncateTo = 700000; }), 2, 3600,
         "is shorter than"},
        {"cut in the status block", with([](Corruption& c) { c.truncateTo = 2000; }), 2, 0, "cut short"},
        {"empty", with([](Corruption& c) { c.truncateTo = 0; }), 2, 0, "cut short"},
    };
    SensorSettings s;
    s.footerTemperature = 27.5;
    FrameGenerator gen(s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusLineDecoder decoder(900, 1, 3);
        SubFrameSequenceState sequence;
        LogCapture log;
        Decoded d = decode(decoder, sequence, gen.render({40, 0, 1}, c.damage));
        EXPECT_EQ(d.event, c.event);
        EXPECT_EQ(d.record.statusLength, c.statusLength);
        EXPECT_GE(log.count(c.message), 1);
        // Only one of the two has to stay unlearned: damage in one block does not stop the other,
        // if sound, from teaching its positions.
        EXPECT_FALSE(decoder.top().learned() && decoder.bottom().learned());
        if (d.event == 3) {
            EXPECT_EQ(d.record.frameCounter, 40);
            EXPECT_EQ(d.record.windowWidth, 600);
            // A wrong model id is logged but not corrected; the record keeps the number as read.
            EXPECT_EQ(d.record.modelId, c.damage.wrongModelId ? 0x59375234u : 0x58375234u);
        }

        // The decoder is kept, to show that the damage left nothing wrong in its parsers, but the
        // sequence state is new. With the old one, a damaged frame that gave 3 would make this
        // frame a 1.
        SubFrameSequenceState fresh;
        Decoded next = decode(decoder, fresh, gen.render({41, 0, 1}));
        EXPECT_EQ(next.event, 3);
        EXPECT_EQ(next.record.statusLength, 3600);
        EXPECT_EQ(next.record.frameCounter, 41);
        EXPECT_EQ(next.record.modelId, 0x58375234u);
        EXPECT_FLOAT_EQ(next.record.footerTemperature, 27.5f);
        EXPECT_TRUE(decoder.top().learned());
        EXPECT_TRUE(decoder.bottom().learned());
    }
}

// Learned parsers read by position; a short frame still never leads past its end.
TEST(StatusLineDecoder, LearnedPositionsNeverReadPastTheFrame) {
    FrameGenerator gen;
    StatusLineDecoder decoder(900, 1, 3);
    SubFrameSequenceState sequence;
    // Teaches both parsers first; the short frames below then meet a decoder that no longer walks
    // the tags, and so cannot notice missing bytes that way.
    ASSERT_EQ(decode(decoder, sequence, gen.render({1, 0, 1})).event, 3);
    // Lengths around the boundaries: 3599 and 3600 at the end of the top block, 1,450,800 (3600 +
    // 1608 * 900) where the footer would begin, and 1,452,599 one byte short of a whole frame.
    for (size_t length : {size_t(0), size_t(1), size_t(899), size_t(3599), size_t(3600),
                          size_t(1450800), size_t(1452599)}) {
        Corruption cut;
        cut.truncateTo = length;
        Decoded d = decode(decoder, sequence, gen.render({1, 0, 2}, cut));
        EXPECT_EQ(d.event, 2) << length;
    }
    Decoded d = decode(decoder, sequence, gen.render({2, 0, 1}));
    // 3 and not 1: the refused frames ended the sequence begun by the first frame.
    EXPECT_EQ(d.event, 3);
}

TEST(SmiaStatusParser, AddressesPastTheTableAndTheDestination) {
    StatusBlockWriter w(60);
    const uint8_t values[3] = {0x11, 0x22, 0x33};
    w.beginLine();
    w.address(0x7FF);
    // 0x7FF is the last of the 2048 addresses, so the first value fits and the other two fall on
    // 2048, which gives the two messages expected below.
    w.data(values, 3);
    w.endLine();
    w.beginLine();
    w.endLine();
    std::vector<uint8_t> block(w.bytes());

    LogCapture log;
    SmiaStatusParser parser(1, 0, 2, 60);
    std::vector<uint8_t> destination(0x800);
    // An address out of range does not fail the walk: the result is still 2 lines * 60 bytes.
    EXPECT_EQ(parser.parse(block.data(), block.size(), destination.data(), destination.size(), true), 120);
    EXPECT_EQ(destination[0x7FF], 0x11);
    // Nothing is stored for 0x0800 and the address stays there for the next byte.
    EXPECT_EQ(log.count("CCI address of 2048 exceed max value !!! "), 2);
    EXPECT_EQ(parser.read(block.data(), block.size(), 0x7FF, 2), 0x11u);
    // Reading stops at the first unknown address, so 0x7FE hides the known byte at 0x7FF and the
    // result is 0. The read before it gets 0x11 and stops at 0x800.
    EXPECT_EQ(parser.read(block.data(), block.size(), 0x7FE, 2), 0u);
    // The bad address makes the line unsound, so the positions are usable but not final, and the
    // next parse walks the block again.
    EXPECT_FALSE(parser.learned());

    std::vector<uint8_t> small(0x100);
    // The destination ends at index 255, so the byte for 2047 is reported and not stored.
    parser.parse(block.data(), block.size(), small.data(), small.size(), false);
    EXPECT_EQ(log.count("Stored cci index of 2047 exceed status size !!! "), 1);

    // Constructed only for the message its constructor logs about the packing value.
    SmiaStatusParser other(2, 0, 2, 60);
    EXPECT_EQ(log.count("Only RAW12 packing is supported"), 1);
}

TEST(SmiaStatusParser, LearnsFromASoundBlockOnly) {
    StatusBlockWriter w(30);
    const uint8_t values[2] = {0x34, 0x12};
    w.beginLine();
    w.address(0x100);
    w.data(values, 2);
    w.endLine();
    std::vector<uint8_t> sound(w.bytes());
    // Line of 30 bytes: 0x0A, six elements of three bytes, end tag and pad at 28, 29.
    ASSERT_EQ(sound.size(), 30u);

    SmiaStatusParser parser(1, 0, 1, 30);
    EXPECT_EQ(parser.parse(sound.data(), sound.size(), nullptr, 0, true), 30);
    EXPECT_TRUE(parser.learned());
    // Byte 0 is 0x0A and elements of three bytes follow. Two of them set the address, bytes 1 to
    // 6, and the third has its value in its last byte: 1 + 2 * 3 + 2 = 9.
    EXPECT_EQ(parser.position(0x100), 9);
    // The lowest address is the least significant byte: 0x34 at 0x100 and 0x12 at 0x101 make
    // 0x1234.
    EXPECT_EQ(parser.read(sound.data(), sound.size(), 0x100, 2), 0x1234u);
    // Learned: the block size at once, whatever the bytes.
    std::vector<uint8_t> zeros(30);
    EXPECT_EQ(parser.parse(zeros.data(), zeros.size(), nullptr, 0, true), 30);
    parser.forget();
    // With the positions dropped the block is walked again, and a first byte of 0 instead of 0x0A
    // ends the walk with -1 and nothing learned.
    EXPECT_EQ(parser.parse(zeros.data(), zeros.size(), nullptr, 0, true), -1);
    EXPECT_EQ(parser.position(0x100), SmiaStatusParser::kUnseen);
}

TEST(SmiaStatusParser, StatusBytesInEverySecondByte) {
    StatusBlockWriter w(30);
    const uint8_t values[2] = {0x34, 0x12};
    w.beginLine();
    w.address(0x100);
    w.data(values, 2);
    w.endLine();
    std::vector<uint8_t> spread;
    for (uint8_t b : w.bytes()) spread.insert(spread.end(), {b, 0xEE});

    // Mode 1 expects a filler after each status byte. The line length is still given in status
    // bytes, 30, while the returned size and the positions count the bytes in memory: 60 in all,
    // and 9 * 2 = 18 for address 0x100.
    SmiaStatusParser parser(1, 1, 1, 30);
    EXPECT_EQ(parser.parse(spread.data(), spread.size(), nullptr, 0, true), 60);
    EXPECT_TRUE(parser.learned());
    EXPECT_EQ(parser.position(0x100), 18);
    // A stride mistake would bring the filler 0xEE into this value.
    EXPECT_EQ(parser.read(spread.data(), spread.size(), 0x100, 2), 0x1234u);
}
