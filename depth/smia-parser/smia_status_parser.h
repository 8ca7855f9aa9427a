// The sensor's embedded status lines (SMIA/CCS embedded data, RAW12 packed): a block of
// status lines above the pixel data and one below it. SmiaStatusParser learns where each
// register's data byte lies in a block; StatusLineDecoder turns one raw frame into its
// place in the frequency sequence and its metadata record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ipp_types.h"

class SmiaStatusParser {
public:
    static constexpr int kAddresses = 2048;
    static constexpr uint16_t kUnseen = 0xFFFF;

    SmiaStatusParser(int32_t packing, int32_t mode, int32_t lines, int32_t bytesPerLine);
    ~SmiaStatusParser();
    SmiaStatusParser(const SmiaStatusParser&) = delete;
    SmiaStatusParser& operator=(const SmiaStatusParser&) = delete;

    // Walks the block at `block`, of which `available` bytes may be read (nothing past
    // the block is ever read). Returns the byte count of the block's lines, or -1 when a
    // line does not start with 0x0A or the block is cut short. Once positions have been
    // learned it returns the block size at once. With a destination, each data byte is
    // also stored at the index of its register address. Positions are kept only from a
    // block whose every line is sound; until then each walk replaces them.
    int parse(const uint8_t* block, size_t available, uint8_t* destination,
              size_t destinationLength, bool learn);

    // Bytes of addresses address .. address + count - 1 (at most 8) by their positions,
    // the lowest address the least significant byte; stops at the first address whose
    // position is unknown or lies outside the `available` bytes, leaving the rest 0.
    uint64_t read(const uint8_t* block, size_t available, uint32_t address, int count) const;

    // Drops the learned positions, so that the next block teaches them again.
    void forget();

    bool learned() const { return learned_ != 0; }
    uint16_t position(uint32_t address) const {
        return address < kAddresses ? positions_[address] : kUnseen;
    }
    uint32_t blockBytes() const { return blockBytes_; }
    int32_t bytesPerLine() const { return bytesPerLine_; }

private:
    int32_t packing_;
    int32_t lines_;
    int32_t bytesPerLine_;
    uint32_t blockBytes_;
    uint8_t learned_ = 0;
    uint32_t cursor_ = 0;
    uint32_t lineBytes_ = 0;
    uint32_t step_;
    std::unique_ptr<uint16_t[]> positions_;
};

// Where the current sequence stands; it outlives configurations, so the owner keeps it.
struct SubFrameSequenceState {
    uint16_t firstCounter = 0;     // frame counter of the sequence's first sub-frame
    uint8_t expectedPosition = 0;  // f * subFrames + e - 1 of the next sub-frame
};

class StatusLineDecoder {
public:
    static constexpr uint32_t kExpectedModelId = 0x58375234;
    static constexpr uint32_t kPixelLines = 1608;

    // bytesPerLine of the RAW12 input; frequencies and sub-frames of its pixel format.
    StatusLineDecoder(uint32_t bytesPerLine, int frequencies, int subFrames);

    // `frame` is the top status block (buffer + offset) with `bytes` bytes from there.
    // Fills `record` (which the caller zeroes) and returns the frame event, 0 to 4.
    int32_t decode(const uint8_t* frame, size_t bytes, SubFrameSequenceState& sequence,
                   QX77R4IppOpencl::Metadata& record);

    SmiaStatusParser& top() { return top_; }
    SmiaStatusParser& bottom() { return bottom_; }

private:
    SmiaStatusParser top_;
    SmiaStatusParser bottom_;
    uint32_t bytesPerLine_;
    int frequencies_;
    int subFrames_;
};
