/*
 * Checks the value types' table entries, derived sizes, labels and exact text forms, and the
 * aligned allocator's rounding, refusals and reuse of freed blocks. The text tests build the
 * expected string from the object's own address through one hex helper, since toString prints that
 * address. The allocator's reuse test depends on order: a frame-sized block is freed first, and
 * the allocations after it show which requests may get it back.
 */
#include "ipp_types.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstdint>
#include <regex>
#include <sstream>

#include "aligned_memory.h"

using namespace QX77R4IppOpencl;

namespace {

// The stream adds no 0x of its own, so the expected strings spell the prefix out.
std::string hexAddress(const void* p) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(p);
    return out.str();
}

}  // namespace

TEST(IppTypes, PixelFormatTableAndText) {
    for (int i = 0; i < 26; ++i) EXPECT_EQ(pixelFormats[i].code, i);
    // Comparing addresses, not fields, shows that the name refers to the table entry itself and
    // not to a copy.
    EXPECT_EQ(&MFM_3F_3D_RAW12, &pixelFormats[5]);
    EXPECT_EQ(MFM_3F_3D_RAW12.nbpp, 12);
    EXPECT_EQ(MFM_3F_3D_RAW12.frame, 3);
    EXPECT_EQ(INPHASE_2F_32.subframe, 1);
    EXPECT_EQ(ANDROID_POINT_CLOUD.toString(),
              "PixelFormat@0x" + hexAddress(&ANDROID_POINT_CLOUD) +
                  "{code:25, nbpp:128, frame:1, subframe:1, label:ANDROID_POINT_CLOUD}");
    // Two temporaries may sit at different addresses, so the text is compared only from the brace
    // on.
    EXPECT_EQ(PixelFormat().toString().substr(PixelFormat().toString().find('{')),
              "{code:0, nbpp:0, frame:0, subframe:0, label:}");
}

TEST(IppTypes, SizeLabelsAndText) {
    const Size s(640, 480);
    EXPECT_EQ(s.label, "640x480");
    EXPECT_EQ(s.size, 307200);
    EXPECT_EQ(s.toString(),
              "Size@0x" + hexAddress(&s) + "{width:640, height:480, size:307200}");
    EXPECT_EQ(ANY_SIZE.width + ANY_SIZE.height + ANY_SIZE.size, 0);
    EXPECT_EQ(ANY_SIZE.label, "ANY_SIZE");
    EXPECT_EQ(W600xH1614.size, 600 * 1614);
    EXPECT_EQ(W75xH100.label, "W75xH100");
}

TEST(IppTypes, EventFrameAndAcceleratorText) {
    EXPECT_EQ(FRAME_SEQUENCE_COMPLETE.event, 4);
    EXPECT_EQ(FRAME_RESTART.toString(),
              "FrameEvent@0x" + hexAddress(&FRAME_RESTART) + "{event:1 }");

    int data = 0;
    Frame f(IMAGE_RAW, &data, 8, 100, 2, "Sensor0");
    EXPECT_FALSE(f.metadata);
    EXPECT_EQ(f.toString(), "Frame@0x" + hexAddress(&f) + "{stream_id:Raw, buffer: 0x" +
                                hexAddress(&data) +
                                ", offset:8, size:100, flags:2, label:Sensor0 }");
    Metadata m;
    m.frameCounter = 7;
    attachMetadata(f, m);
    auto first = f.metadata;
    // Attaching the same record a second time must give the frame a different metadata pointer
    // with the same frame counter.
    attachMetadata(f, m);
    ASSERT_TRUE(f.metadata);
    EXPECT_NE(first, f.metadata);
    EXPECT_EQ(f.metadata->frameCounter, 7);

    HardwareAccelerator a("PoCL", "cpu", true);
    EXPECT_EQ(a.toString(), "HardwareAccelerator@0x" + hexAddress(&a) +
                                "{vendor: PoCL, name: cpu, is_selected: 1 }");
    EXPECT_EQ(Object().toString(), "");
}

TEST(IppTypes, AlignedAllocRoundsAndRefuses) {
    struct Case {
        uint64_t size;
        uint64_t alignment;
        bool ok;
    } cases[] = {
        {1, 64, true},       {64, 64, true},   {65, 1024, true}, {0, 64, true},
        {100, 3, false},     {100, 0, false},  {UINT64_MAX - 62, 64, false},
        {UINT64_MAX, 64, false},
    };
    // Sizes are rounded up to a multiple of 64: 65 becomes 128, so byte 127 is written. UINT64_MAX
    // - 62 is the smallest size whose rounding wraps, because adding 63 gives exactly 2^64.
    // Alignments 3 and 0 are not powers of two. For size 0 the result is left open and only has to
    // be accepted by alignedFree.
    for (const Case& c : cases) {
        void* p = alignedAlloc(c.size, c.alignment);
        if (c.ok && c.size != 0) {
            ASSERT_NE(p, nullptr) << c.size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
            // The rounded-up size is usable: write its last byte.
            static_cast<char*>(p)[((c.size + 63) / 64) * 64 - 1] = 1;
        } else if (!c.ok) {
            EXPECT_EQ(p, nullptr) << c.size << " " << c.alignment;
        }
        alignedFree(p);
    }
    alignedFree(nullptr);
}

// Frame-sized blocks are kept when freed and handed out again, but only for
// their own size and an alignment they meet; kept blocks stay out of bounds
// for AddressSanitizer until they are handed out again.
TEST(IppTypes, FrameSizedBlocksAreUsedAgainForTheirSizeOnly) {
    constexpr uint64_t kFrame = 1671168;  // a raw sub-frame
    void* first = alignedAlloc(kFrame, 64);
    ASSERT_NE(first, nullptr);
    static_cast<char*>(first)[kFrame - 1] = 7;
    alignedFree(first);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(first) + kFrame - 1));
#endif
    // Another size, or an alignment the kept block may not meet, gets a block of its own.
    void* other = alignedAlloc(kFrame + 64, 64);
    EXPECT_NE(other, first);
    void* stricter = alignedAlloc(kFrame, 1 << 20);
    ASSERT_NE(stricter, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stricter) % (1 << 20), 0u);
    // The kept block may by chance meet the 1 MiB alignment, and then handing it out here is
    // allowed too.
    EXPECT_TRUE(stricter != first || reinterpret_cast<uintptr_t>(first) % (1 << 20) == 0);
    void* again = alignedAlloc(kFrame, 64);
    EXPECT_TRUE(again == first || stricter == first);
    ASSERT_NE(again, nullptr);
    static_cast<char*>(again)[kFrame - 1] = 8;  // handed out: usable again
    // A small block is never taken for a frame-sized one.
    void* small = alignedAlloc(100, 64);
    alignedFree(small);
    void* frame = alignedAlloc(kFrame + 64, 64);
    EXPECT_NE(frame, small);
    // first is not in the list: it is the same block as again or stricter, and naming it would
    // free that block twice.
    for (void* p : {other, stricter, again, frame}) alignedFree(p);
}
