// Feeds status blocks to the parser and whole frames to the decoder. Input: a byte that
// picks the bytes per line (3 to 96), a byte that picks the frequencies (1 to 3), then
// up to 12 frames, each a length byte (below 0x20: the frame is cut to that many 32ths)
// followed by the top block and then the bottom block.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <glog/logging.h>

#include "smia_status_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Damaged input is logged at every step; the messages would only slow the run.
    static const bool quiet = [] { return (FLAGS_minloglevel = google::GLOG_FATAL) != 0; }();
    (void)quiet;
    if (size < 2) return 0;
    const uint32_t bpl = 3u * (1u + data[0] % 32u);
    const int frequencies = 1 + data[1] % 3;

    // The bare walk, with a destination and in both modes.
    {
        SmiaStatusParser parser(1, data[1] >> 7, 4, static_cast<int32_t>(bpl));
        uint8_t destination[0x130] = {};
        parser.parse(data + 2, size - 2, destination, sizeof destination, true);
        parser.read(data + 2, size - 2, 0x100, 4);
    }

    data += 2;
    size -= 2;
    StatusLineDecoder decoder(bpl, frequencies, 3);
    SubFrameSequenceState sequence;
    const size_t top = 4 * bpl, bottom = 2 * bpl;
    const size_t pixels = StatusLineDecoder::kPixelLines * bpl;
    const size_t whole = top + pixels + bottom;
    // Each frame sits at the very end of an allocation of a whole frame, so that a read
    // past it is caught; one allocation per line length serves every run.
    static std::unique_ptr<uint8_t[]> memories[32];
    std::unique_ptr<uint8_t[]>& memory = memories[bpl / 3 - 1];
    if (!memory) memory.reset(new uint8_t[whole]());
    for (int n = 0; n < 12 && size > 0; ++n) {
        const uint8_t cut = data[0];
        ++data;
        --size;
        const size_t take = std::min(size, top + bottom);
        const size_t length = cut < 0x20 ? whole * cut / 0x20 : whole;
        uint8_t* frame = memory.get() + (whole - length);
        // The frame's blocks where a whole frame has them, cut to its length. The pixel
        // lines keep what earlier frames left there; the decoder never reads them.
        auto place = [&](size_t at, const uint8_t* src, size_t count) {
            if (at < length) std::memcpy(frame + at, src, std::min(count, length - at));
        };
        place(0, data, std::min(take, top));
        if (take > top) place(top + pixels, data + top, take - top);
        data += take;
        size -= take;

        QX77R4IppOpencl::Metadata record{};
        decoder.decode(length ? frame : nullptr, length, sequence, record);
    }
    return 0;
}
