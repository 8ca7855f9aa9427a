/*
 * Turns the tagged status lines around a raw sensor frame into a metadata record and a sequence
 * event. A parser walks a block once and notes the offset of each register's value; after a sound
 * block is learned, later calls skip the walk and values are fetched from those offsets, so parse
 * has to come before read. The decoder holds one parser for the lines above the pixels and one for
 * those below. It places each frame by its counter and indices, using a state the caller must pass
 * again with the next frame.
 */
#include "smia_status_parser.h"

#include <glog/logging.h>

#include <algorithm>

namespace {

constexpr uint8_t kLineStart = 0x0A;
constexpr uint8_t kTagAddressHigh = 0xAA;
constexpr uint8_t kTagAddressLow = 0xA5;
constexpr uint8_t kTagData = 0x5A;
// Filler tag and pad share one value and are told apart by position: an element is a tag followed
// by a pad byte, and data and address tags have a value after that.
constexpr uint8_t kTagFiller = 0x55;
constexpr uint8_t kPad = 0x55;
constexpr uint8_t kEndContinues = 0x07;

// Register addresses the decoder reads.
constexpr uint32_t kModelId = 0x000;
constexpr uint32_t kPixelClock = 0x078;
constexpr uint32_t kSensorTemperature = 0x0AE;
constexpr uint32_t kFrameCounter = 0x100;
constexpr uint32_t kSubFrameIndex = 0x102;
constexpr uint32_t kFrequencyIndex = 0x104;
constexpr uint32_t kLineLength = 0x118;
constexpr uint32_t kOrientation = 0x11A;
constexpr uint32_t kWindowX = 0x11C;
constexpr uint32_t kWindowWidth = 0x11E;
constexpr uint32_t kWindowY = 0x120;
constexpr uint32_t kWindowHeight = 0x122;
constexpr uint32_t kColumnPhaseOffsets = 0x128;
constexpr uint32_t kExposure = 0x194;
constexpr uint32_t kModulationFrequency = 0x198;
constexpr uint32_t kGlobalPhaseOffset = 0x19C;
constexpr uint32_t kFooterTemperature = 0x200;

constexpr int32_t kInSequence = 0;
constexpr int32_t kRestart = 1;
constexpr int32_t kOutOfSequence = 2;
constexpr int32_t kSequenceStart = 3;
constexpr int32_t kSequenceComplete = 4;

}  // namespace

// Mode 1 doubles the step, as each status byte then takes two bytes of the frame. An unsupported
// geometry leaves blockBytes_ at 0, which makes parse return -1. With step 1, 4 lines of 16383
// bytes (65532) are accepted and 4 of 16384 (65536) are not.
SmiaStatusParser::SmiaStatusParser(int32_t packing, int32_t mode, int32_t lines, int32_t bytesPerLine)
    : packing_(packing),
      lines_(lines),
      bytesPerLine_(bytesPerLine),
      blockBytes_(0),
      step_(mode == 1 ? 2 : 1),
      positions_(new uint16_t[kAddresses]) {
    std::fill(positions_.get(), positions_.get() + kAddresses, kUnseen);
    if (packing_ != 1) LOG(ERROR) << "Only RAW12 packing is supported";
    // Positions are 16-bit, so a block must fit in 65535 bytes.
    int64_t bytes = int64_t(lines) * bytesPerLine;
    if (lines > 0 && (bytesPerLine <= 0 || bytes * step_ > 0xFFFF))
        LOG(ERROR) << "Status block of " << lines << " lines of " << bytesPerLine
                   << " bytes is not supported";
    else if (bytes > 0)
        blockBytes_ = static_cast<uint32_t>(bytes);
}

SmiaStatusParser::~SmiaStatusParser() = default;

void SmiaStatusParser::forget() {
    std::fill(positions_.get(), positions_.get() + kAddresses, kUnseen);
    learned_ = 0;
}

// Returns the bytes the block takes, 0 when no lines are configured, or -1 when the block cannot
// be used or ends early. During a walk, destination, if given, receives each value at the index of
// its register address.
int SmiaStatusParser::parse(const uint8_t* block, size_t available, uint8_t* destination,
                            size_t destinationLength, bool learn) {
    cursor_ = 0;
    // Once learned, neither block nor available is looked at here; read and decode check the
    // length themselves.
    if (learned_) {
        cursor_ = blockBytes_;
        return static_cast<uint16_t>(blockBytes_);
    }
    if (lines_ <= 0) return 0;
    if (blockBytes_ == 0) return -1;

    // Every read stays inside the block and inside what the caller has. A line may run
    // one byte past its length (the look-ahead after an end code); beyond that it stops.
    // With step 2 the status bytes of a line are spread over twice as many bytes.
    const uint32_t step = step_;
    const size_t rawBlockBytes = size_t(blockBytes_) * step;
    const size_t limit = block ? std::min(available, rawBlockBytes) : 0;
    const uint32_t lineLimit = uint32_t(bytesPerLine_) + 1;
    bool sound = true;
    bool sawData = false;
    if (learn) std::fill(positions_.get(), positions_.get() + kAddresses, kUnseen);

    const bool cut = limit < rawBlockBytes;
    auto cutShort = [&] {
        LOG(ERROR) << "Status block cut short at byte " << limit << " of " << rawBlockBytes;
        return -1;
    };

    for (int32_t line = 0; line < lines_; ++line) {
        lineBytes_ = 0;
        if (cursor_ >= limit) return cutShort();
        uint8_t first = block[cursor_];
        cursor_ += step;
        lineBytes_ = 1;
        if (first != kLineStart) {
            LOG(ERROR) << "TAG  " << int(kLineStart) << " not found";
            return -1;
        }

        uint32_t address = 0;
        uint8_t high = 0;
        uint8_t last = 0;
        bool endSeen = false;
        bool lineOver = false;
        // Reads the value of the current element; false when it lies past the block.
        bool cutValue = false;
        auto readValue = [&](uint8_t& value, uint32_t& at) {
            if (cursor_ >= limit) {
                cutValue = cut;
                return false;
            }
            at = cursor_;
            value = block[cursor_];
            cursor_ += step;
            ++lineBytes_;
            return true;
        };

        while (!lineOver) {
            if (lineBytes_ > lineLimit) break;
            // Both tag and pad must fit: with step 1 and a limit of 4000, offset 3998 still works,
            // while 3999 has no room for the pad.
            if (size_t(cursor_) + step >= limit) {
                if (cut) return cutShort();
                break;
            }
            const uint32_t elementStart = cursor_;
            const uint32_t bytesBefore = lineBytes_;
            uint8_t tagByte = block[cursor_];
            cursor_ += step;
            uint8_t pad = block[cursor_];
            cursor_ += step;
            lineBytes_ += 2;

            if (pad != kPad && endSeen) {
                // Not a continuation of the end codes: give back this element and the
                // look-ahead byte before it.
                cursor_ = elementStart - step;
                lineBytes_ = bytesBefore - 1;
                break;
            }

            uint8_t value = 0;
            uint32_t at = 0;
            switch (tagByte) {
            case kTagData:
                if (!readValue(value, at)) {
                    cursor_ = elementStart;
                    lineBytes_ = bytesBefore;
                    lineOver = true;
                    break;
                }
                last = value;
                if (address >= uint32_t(kAddresses)) {
                    LOG(ERROR) << "CCI address of " << address << " exceed max value !!! ";
                    sound = false;
                    break;
                }
                if (learn) {
                    positions_[address] = static_cast<uint16_t>(at);
                    sawData = true;
                }
                if (destination && destinationLength != 0) {
                    if (address < destinationLength)
                        destination[address] = value;
                    else
                        LOG(ERROR) << "Stored cci index of " << address << " exceed status size !!! ";
                }
                ++address;
                break;
            // Filler skips a register without a value. From address 0x100, the bytes 5A 55 12 55
            // 55 5A 55 34 put 0x12 at 0x100 and 0x34 at 0x102; 0x101 gets nothing.
            case kTagFiller:
                ++address;
                break;
            case kTagAddressHigh:
            case kTagAddressLow:
                if (!readValue(value, at)) {
                    cursor_ = elementStart;
                    lineBytes_ = bytesBefore;
                    lineOver = true;
                    break;
                }
                last = value;
                // AA 55 01 A5 55 02 selects address 0x102. The address changes only when the low
                // byte arrives; the high byte is kept for the rest of the line, so a later low
                // byte alone stays within the same 256 registers.
                if (tagByte == kTagAddressHigh)
                    high = value;
                else
                    address = uint32_t(high) * 256 + value;
                break;
            case 0x00:
            case 0x07:
            case 0xFF:
                if (lineBytes_ > uint32_t(bytesPerLine_)) LOG(ERROR) << "m_bytes_read" << lineBytes_;
                endSeen = true;
                // The look-ahead past the block's end is the end of the line.
                if (!readValue(value, at)) {
                    lineOver = true;
                    break;
                }
                if (value == kEndContinues) {
                    last = value;
                    break;
                }
                // A byte other than 0x07, normally the next line's 0x0A, is only looked at: it is
                // given back so that the next line finds its start.
                cursor_ -= step;
                --lineBytes_;
                lineOver = true;
                break;
            default:
                LOG(ERROR) << "Unknown SMIA value  " << static_cast<char>(last);
                sound = false;
                break;
            }
            if (cutValue) return cutShort();
        }

        if (lineBytes_ != uint32_t(bytesPerLine_)) {
            LOG(ERROR) << "Incorrect Status line size !! " << lineBytes_ << " bytes read instead of "
                       << bytesPerLine_;
            sound = false;
        }
    }
    // A damaged first block must not fix the positions for good: only a sound one is kept.
    if (learn && sound && sawData) learned_ = 1;
    // An unsound block that was not cut short still returns its length: its offsets serve this
    // frame, and the next call walks again because learned_ stays 0.
    return static_cast<uint16_t>(cursor_);
}

// Assembles up to 8 registers with the lowest address as the low byte: 0x34 followed by 0x12 gives
// 0x1234. It stops at the first register that is unseen or lies past available, so missing upper
// bytes are 0 and an unseen register reads as 0.
uint64_t SmiaStatusParser::read(const uint8_t* block, size_t available, uint32_t address,
                                int count) const {
    uint64_t value = 0;
    if (!block) return 0;
    for (int i = 0; i < count && i < 8; ++i) {
        uint32_t a = address + uint32_t(i);
        if (a >= uint32_t(kAddresses)) break;
        uint16_t p = positions_[a];
        if (p == kUnseen || p >= available) break;
        value |= uint64_t(block[p]) << (8 * i);
    }
    return value;
}

StatusLineDecoder::StatusLineDecoder(uint32_t bytesPerLine, int frequencies, int subFrames)
    : top_(1, 0, 4, static_cast<int32_t>(bytesPerLine)),
      bottom_(1, 0, 2, static_cast<int32_t>(bytesPerLine)),
      bytesPerLine_(bytesPerLine),
      frequencies_(frequencies),
      subFrames_(subFrames) {}

// Returns the sequence event. An unreadable block leaves record untouched; another frame out of
// sequence gets only the status length, counter and indices, so the other fields count only for
// the remaining events.
int32_t StatusLineDecoder::decode(const uint8_t* frame, size_t bytes, SubFrameSequenceState& sequence,
                                  QX77R4IppOpencl::Metadata& record) {
    const bool knewPositions = top_.learned();
    const int statusLength = top_.parse(frame, bytes, nullptr, 0, true);
    if (statusLength < 0) {
        // An unreadable block tells nothing: the frame is out of sequence, and no
        // pixel-data offset is made up for it.
        sequence.expectedPosition = 0;
        return kOutOfSequence;
    }
    record.statusLength = static_cast<uint16_t>(statusLength);
    auto read = [&](uint32_t address, int count) { return top_.read(frame, bytes, address, count); };
    const auto f = static_cast<uint8_t>(read(kFrequencyIndex, 1));
    const auto counter = static_cast<uint16_t>(read(kFrameCounter, 2));
    const auto e = static_cast<uint8_t>(read(kSubFrameIndex, 1));
    record.frequencyIndex = f;
    record.frameCounter = counter;
    record.subFrameIndex = e;

    // Only a whole frame whose indices and window fit the configured format goes on to
    // the kernels, which index their per-frequency tables and images by them.
    const size_t bottomAt = size_t(statusLength) + size_t(kPixelLines) * bytesPerLine_;
    const size_t needed = bottomAt + bottom_.blockBytes();
    bool usable = true;
    if (bytes < needed) {
        LOG(ERROR) << "Raw frame of " << bytes << " bytes is shorter than the " << needed
                   << " its status lines need";
        usable = false;
    }
    const int total = frequencies_ * subFrames_;
    if (f >= frequencies_ || e < 1 || e > subFrames_) usable = false;
    const auto width = static_cast<uint16_t>(read(kWindowWidth, 2) & 0x3FF);
    const auto height = static_cast<uint16_t>(read(kWindowHeight, 2) & 0x3FF);
    // RAW12 packs two pixels into 3 bytes, and each window row takes two raw lines: a width of 640
    // needs 960 bytes per line, a height of 480 needs 960 lines.
    if (uint32_t(width) * 3 / 2 > bytesPerLine_ || 2u * height > kPixelLines) {
        LOG(ERROR) << "Window of " << width << " x " << height << " does not fit the raw frame";
        usable = false;
    }

    // Counters compare modulo 65536, so a sequence may wrap.
    const bool start = f == 0 && e == 1;
    if (start) sequence.firstCounter = counter;
    // Zero-based place in the sequence: with 3 sub-frames, f = 1 and e = 2 give 1 * 3 + 2 - 1 = 4.
    const int position = int(f) * subFrames_ + int(e) - 1;
    int32_t event;
    // The counter goes up by one per frequency and is shared by its sub-frames. The cast makes the
    // sum wrap: a first counter of 65535 expects 0 at f = 1.
    if (usable && sequence.expectedPosition == position &&
        static_cast<uint16_t>(sequence.firstCounter + f) == counter) {
        if (position == total - 1) {
            event = kSequenceComplete;
            sequence.expectedPosition = 0;
        } else {
            event = start ? kSequenceStart : kInSequence;
            ++sequence.expectedPosition;
        }
    } else if (usable && start) {
        // A first sub-frame arrived while a later one was expected: the unfinished sequence is
        // given up and this frame already fills position 0 of a new one.
        event = kRestart;
        sequence.expectedPosition = 1;
    } else {
        // With 9 positions, losing position 4 puts 5 to 8 out of sequence, because the expected
        // position falls back to 0; the next start then counts as a regular sequence start.
        event = kOutOfSequence;
        sequence.expectedPosition = 0;
    }
    if (event == kOutOfSequence) return event;

    record.modelId = static_cast<uint32_t>(read(kModelId, 4));
    // Decoding goes on after a mismatch. If the offsets did not predate this frame, forget blanks
    // them, so the reads from top_ below give 0, while the values read above stay.
    if (record.modelId != kExpectedModelId) {
        LOG(ERROR) << "Incorrect status line ";
        // Positions learned from another sensor's block are not kept.
        if (!knewPositions) top_.forget();
    }
    record.sequenceStart = start ? 1 : 0;
    // The checks above bound e and f, so the product reaches the total only at the last of both:
    // with 3 of each, 3 * (2 + 1) = 9.
    record.sequenceComplete = int(e) * (int(f) + 1) == total ? 1 : 0;
    record.windowX = static_cast<uint16_t>(read(kWindowX, 2) & 0x3FF);
    record.windowWidth = width;
    record.windowY = static_cast<uint16_t>(read(kWindowY, 2) & 0x3FF);
    record.windowHeight = height;
    record.modulationFrequency = static_cast<uint32_t>(read(kModulationFrequency, 4));
    record.lowBits11A = static_cast<uint8_t>(read(kOrientation, 1) & 3);
    for (int j = 0; j < 6; ++j)
        record.columnPhaseOffsets[j] = static_cast<uint16_t>(read(kColumnPhaseOffsets + j, 1) * 30);
    record.globalPhaseOffset =
        static_cast<int16_t>(static_cast<int16_t>(read(kGlobalPhaseOffset, 2)) * 15);
    // Readings with bit 15 set are below zero: both temperatures are signed 16-bit.
    record.sensorTemperature = static_cast<int16_t>(read(kSensorTemperature, 2)) * 0.25f;

    const auto divisor = static_cast<int32_t>(read(kPixelClock, 4));
    const auto lineLength = static_cast<int16_t>(read(kLineLength, 2));
    const auto exposure = static_cast<int32_t>(read(kExposure, 4));
    if (divisor == 0) {
        LOG(ERROR) << "Status line without pixel clock: no exposure time";
        record.timingValue = 0.0f;
    } else {
        // Exposure holds whole lines in its upper 16 bits and extra clocks in its low 12. With a
        // divisor of 100000000, a line length of 1000 and 0x000A01F4, that is 10 lines of 10 us
        // plus 500 clocks taking 5 us: 105 us, stored as 0.105 ms. The double keeps the divisions
        // from being integer ones.
        double d = divisor;
        double seconds = (lineLength / d) * (exposure >> 16) + (exposure & 0xFFF) / d;
        record.timingValue = static_cast<float>(seconds * 1000000.0) / 1000.0f;
    }

    const uint8_t* footer = frame + bottomAt;
    // This cannot wrap below zero: frames shorter than needed, which includes bottomAt, have
    // already left as out of sequence.
    const size_t footerBytes = bytes - bottomAt;
    // The footer's offsets count from footer, so read must be given that pointer and not frame. If
    // the register is not found, the temperature comes out as 0.
    bottom_.parse(footer, footerBytes, nullptr, 0, true);
    record.footerTemperature =
        static_cast<int16_t>(bottom_.read(footer, footerBytes, kFooterTemperature, 2)) / 10.0f;

    // One flag per mirrored axis, from the sensor's orientation bits.
    record.mirrorFlag1 = record.lowBits11A & 1;
    record.mirrorFlag2 = (record.lowBits11A >> 1) & 1;
    return event;
}
