/*
 * Drives the handler and its facade against a real OpenCL runtime with one device, from the start
 * through configuration to release. A typical test makes a handler on the built program folder or
 * on a changed copy of it, calls init, then configure, and judges the result by return codes,
 * captured log lines and the contents of memory slots read back. The order matters: slots and the
 * status-line parser come from configure, which itself needs a successful init. Tests that damage
 * or replace program files work on a temporary copy, so the built folder stays intact for the
 * others.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "ipp_opencl.h"
#include "log_capture.h"
#include "opencl_test_util.h"
#include "program_file.h"

using namespace QX77R4IppOpencl;
using namespace testutil;

namespace {
// Gives the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The two stream iterators pick the vector's range constructor: the first starts at the read
    // position, the default one stands for the end of the file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The name is the part before the first '=': "A=1" gives "A". An entry without '=' is taken whole,
// because strcspn then stops at the terminator.
std::set<std::string> environmentNames() {
    std::set<std::string> names;
    for (char** entry = environ; *entry; ++entry) names.emplace(*entry, std::strcspn(*entry, "="));
    return names;
}
// Compares names alone, so a changed value or a removed variable is not reported.
std::set<std::string> addedSince(const std::set<std::string>& before) {
    std::set<std::string> added;
    for (const std::string& name : environmentNames())
        if (!before.count(name)) added.insert(name);
    return added;
}
}  // namespace

// Other threads read the environment while the OpenCL runtime first starts (a
// window's OpenGL driver, the board libraries): the start adds no variable,
// which would move the array they read and free the old one under them.
TEST(OpenclHandler, TheRuntimesStartAddsNoVariableToTheEnvironment) {
    // The array's address and the names are both kept: the names say which variable was added, the
    // address shows a move of the array. Both are taken before the handler exists, so its
    // construction is covered too.
    char** const array = environ;
    const std::set<std::string> before = environmentNames();
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0);
    EXPECT_EQ(addedSince(before), std::set<std::string>());
    EXPECT_EQ(environ, array) << "the environment's array moved";
    h.release();
}

// The choice works on plain lists, so made-up platforms with null ids are enough and no runtime is
// needed.
TEST(OpenclDeviceChoice, GpuFirstThenCpu) {
    auto device = [](cl_device_type type, const char* name) {
        OpenclDevice d;
        d.deviceType = type;
        d.name = name;
        return d;
    };
    OpenclPlatform cpu{nullptr, {device(CL_DEVICE_TYPE_CPU, "cpu")}};
    // The accelerator comes first and the GPU carries a second type bit. The type is a bit mask,
    // so comparing it for equality with CL_DEVICE_TYPE_GPU would miss this device.
    OpenclPlatform gpu{nullptr, {device(CL_DEVICE_TYPE_ACCELERATOR, "acc"),
                                 device(CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT, "gpu")}};
    OpenclPlatform acc{nullptr, {device(CL_DEVICE_TYPE_ACCELERATOR, "acc")}};
    OpenclPlatform twoCpus{nullptr, {device(CL_DEVICE_TYPE_CPU, "cpu1"), device(CL_DEVICE_TYPE_CPU, "cpu2")}};
    // The cases show the order of preference: a GPU wins even on a later platform, the first CPU
    // comes next, and an accelerator alone gives null, as does an empty list.
    struct Case {
        std::vector<OpenclPlatform> platforms;
        const char* chosen;  // null: none
    } cases[] = {
        {{cpu, gpu}, "gpu"}, {{gpu, cpu}, "gpu"}, {{cpu}, "cpu"}, {{acc, twoCpus}, "cpu1"},
        {{acc}, nullptr},    {{}, nullptr},
    };
    for (const Case& c : cases) {
        const OpenclDevice* d = chooseDefaultDevice(c.platforms);
        if (!c.chosen) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr) << c.chosen;
            EXPECT_EQ(d->name, c.chosen);
        }
    }
}

// The facade runs from the program's folder: the tests' folder links cl/ to
// the program files that the build made.
TEST(IppOpencl, InitFindsDeviceDecipherProgramAndCreatesKernels) {
    LogCapture log;
    IppOpencl ipp;
    ipp.create();
    ASSERT_EQ(ipp.init(), 0) << log.all();
    EXPECT_GT(ipp.getMemoryAlignment(), 0);
    const auto accelerators = ipp.getHardwareAccelerators();
    ASSERT_EQ(accelerators.size(), 1u);
    EXPECT_TRUE(accelerators[0].is_selected);
    EXPECT_TRUE(log.has(google::GLOG_INFO, "Selected device vendor: "));
    EXPECT_TRUE(log.has(google::GLOG_INFO, "\t\t\tCL_DEVICE_NAME: " + accelerators[0].name));
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Use custom binary cl/saved_ocl_binary_for_" +
                                                accelerators[0].name + "_buffer.bin"));
    EXPECT_TRUE(log.has(google::GLOG_WARNING, "Create kernel id 24(cl_tanof_filter)"));
    // The search is for this text and not for the error level, because a successful init also logs
    // the custom binary's name as an error.
    EXPECT_FALSE(log.has(google::GLOG_ERROR, "Unable to create kernel"));

    // One letter more in the vendor is enough for a refusal, while choosing the device that is
    // already selected returns 0.
    HardwareAccelerator other = accelerators[0];
    other.vendor += "x";
    EXPECT_EQ(ipp.setHardwareAccelerator(other), 22);
    EXPECT_EQ(ipp.setHardwareAccelerator(accelerators[0]), 0);
    EXPECT_EQ(ipp.release(), 0);
}

// With the files made for named devices gone, init has to fall back to the generic one. The
// deletion happens in a copy, since other tests need those files.
TEST(OpenclHandler, GenericProgramFileWithoutCustomFiles) {
    const TempFolder copy = copyProgramDir("generic");
    const fs::path& dir = copy.path();
    // Searching backwards from position 0 can match at the start alone, so rfind(prefix, 0) == 0
    // is a starts-with test.
    for (const auto& e : fs::directory_iterator(dir / "cl"))
        if (e.path().filename().string().rfind("saved_ocl_binary_for_", 0) == 0) fs::remove(e.path());
    LogCapture log;
    OpenclHandler h(dir.string());
    ASSERT_EQ(h.init(), 0) << log.all();
    for (int k = 0; k < kKernelCount; ++k) EXPECT_NE(h.kernel(k), nullptr) << kKernelNames[k];
    // PoCL lists cl_khr_spir on a 64-bit device.
    EXPECT_TRUE(log.has(google::GLOG_INFO, "SPIR supported, versions : "));
    EXPECT_TRUE(log.has(google::GLOG_INFO, "Loading 64bits SPIR file : cl/isp_x64"));
    h.release();
}

// Each case spoils its copy of the cl folder in one way, then checks the code that init returns,
// the logged cause and the state that the handler is left in.
TEST(OpenclHandler, ProgramFileFailuresAreReturnedAndLogged) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer. They must
        // return void because the fatal assertions inside them leave with a bare return.
        void (*damage)(const fs::path& cl);
        int code;
        const char* line;
    } cases[] = {
        {"missing program file",
         [](const fs::path& cl) {
             // The custom and the generic program files all go, or init would find one to fall
             // back to. The key stays, so that it cannot be the cause of the failure.
             for (const auto& e : fs::directory_iterator(cl))
                 if (e.path().filename() != "program.key") fs::remove(e.path());
         },
         CL_INVALID_PROGRAM, "Failed to find OpenCL binary program: cl/isp_x64"},
        {"missing key", [](const fs::path& cl) { fs::remove(cl / "program.key"); }, CL_INVALID_VALUE,
         "Failed to read the OpenCL program key: "},
        {"wrong key",
         [](const fs::path& cl) {
             // A wrong key deciphers the last block to random bytes, which
             // end in valid padding about once in 256 keys: take one that
             // fails for every file of this build.
             std::vector<std::vector<uint8_t>> files;
             for (const auto& e : fs::directory_iterator(cl))
                 if (e.path().filename() != "program.key") files.push_back(readBytes(e.path()));
             // Each digit repeated 96 times is a well-formed key text, so there are 16 candidates,
             // and init gets past the parsing of the key to the deciphering.
             for (char digit : std::string("abcdef0123456789")) {
                 const std::string text(96, digit);
                 ProgramKey key;
                 ASSERT_TRUE(parseProgramKey(text, key));
                 std::vector<uint8_t> plain;
                 bool allFail = true;
                 // Once one file deciphers, the && skips the rest and the candidate is dropped.
                 // The plain bytes are scratch here; just the result counts.
                 for (const auto& f : files) allFail = allFail && !aesDecrypt(f.data(), f.size(), key, plain);
                 if (allFail) {
                     // The temporary stream closes at the end of the statement, so the key is on
                     // disk before the handler reads it.
                     std::ofstream(cl / "program.key") << text;
                     return;
                 }
             }
             FAIL() << "no wrong key fails every file";
         },
         CL_INVALID_BINARY, "Failed to decipher OpenCL binary program: "},
        {"damaged last block",
         [](const fs::path& cl) {
             // The program files are all damaged alike, so the result does not depend on which one
             // the device picks.
             for (const auto& e : fs::directory_iterator(cl)) {
                 if (e.path().filename() == "program.key") continue;
                 // Opening for both reading and writing keeps the contents; writing alone would
                 // empty the file. The last 16 bytes are the last block, so offset -17 is the last
                 // byte of the block before it.
                 std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
                 // In CBC the last plain block is the deciphered last block
                 // xor the block before: flipping the top bit of that block's
                 // last byte turns the padding length (1 to 16) into an
                 // invalid one, whatever the key.
                 f.seekg(-17, std::ios::end);
                 const char byte = char(f.get());
                 // The read moved the position on by one, and a file stream needs a seek between
                 // reading and writing, so this returns to the same byte.
                 f.seekp(-17, std::ios::end);
                 // For example, a padding length of 5 becomes 5 xor 128 = 133, far above the limit
                 // of 16.
                 f.put(char(byte ^ 0x80));
             }
         },
         CL_INVALID_BINARY, "Failed to decipher OpenCL binary program: "},
        {"damaged length",
         [](const fs::path& cl) {
             // The files are whole 16-byte blocks, so taking 7 bytes off leaves a remainder of 9,
             // which no cipher text can have.
             for (const auto& e : fs::directory_iterator(cl))
                 if (e.path().filename() != "program.key")
                     fs::resize_file(e.path(), fs::file_size(e.path()) - 7);
         },
         CL_INVALID_BINARY, "Failed to decipher OpenCL binary program: "},
    };
    // A fresh copy for each case keeps the damages from adding up, and the damage is done before
    // init reads the folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempFolder copy = copyProgramDir("failure");
        const fs::path& dir = copy.path();
        c.damage(dir / "cl");
        LogCapture log;
        OpenclHandler h(dir.string());
        EXPECT_EQ(h.init(), c.code) << log.all();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, c.line)) << log.all();
        // The line is the failure's cause, for whoever shows it.
        EXPECT_EQ(h.initFailure().rfind(c.line, 0), 0u) << h.initFailure();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Failed to build program")) << log.all();
        // The failure is logged at three levels: the cause, the program build, and here the start
        // of the kernels with the code that init returns.
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Failed to initialize Kernels: " + std::to_string(c.code)));
        // Nothing is left selected: every later call fails cleanly.
        EXPECT_FALSE(h.ready());
        EXPECT_EQ(h.selectedDevice(), nullptr);
        EXPECT_TRUE(h.listDevices().empty());
        // The map is handed over with the call even though it is refused, so the test does not
        // free it.
        EXPECT_EQ(h.configure(smallConfig(makeMap())), CL_INVALID_CONTEXT);
        Frame raw("Raw", nullptr, 0, 0, 0, "");
        std::vector<Frame*> outputs;
        EXPECT_EQ(h.processFrame(raw, outputs, 1), CL_INVALID_CONTEXT);
        EXPECT_EQ(h.release(), 0);
    }
}

// Checks the buffer variant slot by slot, the unused slots included, then that refused calls leave
// existing memory alone.
TEST(OpenclHandler, ConfigureCreatesSlotsOfTheirKindsAndSizes) {
    LogCapture log;
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0) << log.all();
    ASSERT_EQ(h.configure(smallConfig(makeMap())), 0) << log.all();
    EXPECT_EQ(h.memoryType(), 0);
    EXPECT_TRUE(log.has(google::GLOG_WARNING, "OCL code will use ISP_BUFFER_TYPE"));

    // One 4-byte value for each pixel.
    const uint64_t scratch = kWidth * kHeight * 4;
    // The flags are OpenCL bits: 9 is read-write (1) plus use-host-pointer (8), 17 is read-write
    // (1) plus allocate-host-pointer (16). Slots 0 and 1 therefore sit on memory that the host
    // supplies, and the runtime allocates the others.
    std::map<int, std::pair<uint64_t, uint64_t>> expected = {  // slot: size, flags
        {0, {24, 9}}, {1, {100, 9}}, {2, {24, 17}}, {17, {scratch, 17}}, {18, {scratch, 17}},
        {29, {scratch, 17}}};
    for (int s : {7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28})
        expected[s] = {scratch, 17};
    // Slots missing from the table, such as 3 to 6 and 16, must be null, so a slot created by
    // mistake fails as well.
    for (int s = 0; s < kSlotCount; ++s) {
        const MemorySlot* slot = h.slot(s);
        if (!expected.count(s)) {
            EXPECT_EQ(slot, nullptr) << s;
            continue;
        }
        ASSERT_NE(slot, nullptr) << s;
        EXPECT_EQ(slot->kind, 0) << s;
        EXPECT_EQ(slot->size, expected[s].first) << s;
        EXPECT_EQ(slot->flags, expected[s].second) << s;
        EXPECT_EQ(slot->name, kSlotNames[s]);
    }
    const std::vector<float> defects = readSlot(h, kSlotDefect);
    // readSlot returns floats, but this slot holds integers: the bytes are viewed again as
    // int32_t, not converted. Its 24 bytes are six values.
    const int32_t* entries = reinterpret_cast<const int32_t*>(defects.data());
    EXPECT_EQ(std::vector<int32_t>(entries, entries + 6), (std::vector<int32_t>{20, 10, 1, 9, 7, -1}));
    // The table's 100 bytes are 25 floats, so index 12 is the middle one. The weight there is 1,
    // which means that the weights are not scaled to a sum of 1.
    EXPECT_EQ(readSlot(h, kSlotGaussian)[12], 1.0f);
    expectPerPixelMaps(h, {200e6f, 160e6f});

    // Refusals: unknown output, a per-pixel map of the wrong size.
    IppConfig lower = smallConfig();
    lower.outputs[0].name = "depth";
    EXPECT_EQ(h.configure(lower), 22);
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Unknown configuration"));
    IppConfig shortMap = smallConfig(makeMap());
    // One byte less than the 120 expected is already refused.
    shortMap.perPixelMapSize = kMapBytes - 1;
    EXPECT_EQ(h.configure(shortMap), 22);
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Per-pixel map of 119 bytes, expected 120"));

    // Use-host-pointer flags without host memory leave the slot as it was.
    const cl_mem before = h.slot(kSlotQuad)->memory;
    // The refusal has to come before the old buffer is released, or the slot would be left without
    // usable memory.
    EXPECT_EQ(h.createBuffer(kSlotQuad, nullptr, 24, 1, 1, 9), 22);
    EXPECT_EQ(h.slot(kSlotQuad)->memory, before);
    EXPECT_EQ(h.createImage(kSlotTemp1, nullptr, 4, 4, 9), 22);
    // Slot 30 lies just past 29, the highest slot in the table above, so the index is refused
    // whatever the other arguments are.
    EXPECT_EQ(h.createBuffer(30, nullptr, 24, 0, 0, 17), 22);
    h.release();
}

// Counts host blocks through the handler's two hooks: an increase from one configure to the next
// would be a leak, and a lower count a block freed too early.
TEST(OpenclHandler, ConfiguringAgainFreesWhatItReplaces) {
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0);
    int outstanding = 0;
    // The hooks are set before the first configure, so the count sees the blocks that configuring
    // allocates.
    h.allocateHost = [&](uint64_t size, uint64_t alignment) {
        ++outstanding;
        return alignedAlloc(size, alignment);
    };
    h.freeHost = [&](void* p, uint64_t) {
        --outstanding;
        alignedFree(p);
    };
    for (int i = 0; i < 3; ++i) {
        void* map = makeMap();
        // makeMap does not go through the hook, so its block is counted by hand; its release does
        // go through freeHost. In the first round the count is 1 for the map, 3 with the two
        // tables, and 2 once the map is freed.
        ++outstanding;  // handed over to the library
        ASSERT_EQ(h.configure(smallConfig(map)), 0);
        // The defect entries and the Gaussian table stay; the map was freed.
        EXPECT_EQ(outstanding, 2) << "configure " << i;
    }
    // Without defect pixels the old entries must not linger: the slot becomes null and its host
    // block is freed, which takes the count from 2 to 1.
    IppConfig noDefects = smallConfig();
    noDefects.defectPixels.clear();
    ASSERT_EQ(h.configure(noDefects), 0);
    EXPECT_EQ(h.slot(kSlotDefect), nullptr);
    EXPECT_EQ(outstanding, 1);
    // The hooks refer to the local counter, which goes out of scope before the handler does, so
    // the blocks are released while it still exists.
    h.release();
    EXPECT_EQ(outstanding, 0);
}

// The marker is looked for in the working directory, not in the program folder, so the test moves
// to a folder of its own and creates the file before init.
TEST(OpenclHandler, MarkerFileSelectsImageVariant) {
    ScopedWorkingDir cwd("ipp_marker");
    std::ofstream("force_image_type").put('\n');
    LogCapture log;
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0) << log.all();
    ASSERT_NE(h.selectedDevice(), nullptr);
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Use custom binary cl/saved_ocl_binary_for_" +
                                                h.selectedDevice()->name + "_image.bin"));
    ASSERT_EQ(h.configure(smallConfig(makeMap())), 0) << log.all();
    EXPECT_EQ(h.memoryType(), 1);
    EXPECT_TRUE(log.has(google::GLOG_WARNING, "OCL code will use ISP_IMAGE_TYPE"));
    // PoCL has no CL_DEPTH images: one float channel in CL_R instead.
    EXPECT_EQ(h.imageFormat().image_channel_data_type, cl_channel_type(CL_FLOAT));
    if (h.imageFormat().image_channel_order == CL_R)
        EXPECT_TRUE(log.has(google::GLOG_WARNING, "CL_DEPTH float images are not supported"));
    else
        EXPECT_EQ(h.imageFormat().image_channel_order, cl_channel_order(CL_DEPTH));

    // The slots that are per-pixel buffers in the other variant are now images, with their size
    // given in pixels.
    for (int s : {7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}) {
        const MemorySlot* slot = h.slot(s);
        ASSERT_NE(slot, nullptr) << s;
        EXPECT_EQ(slot->kind, 1) << s;
        EXPECT_EQ(slot->width, uint64_t(kWidth));
        EXPECT_EQ(slot->height, uint64_t(kHeight));
        EXPECT_EQ(slot->flags, 17u);
    }
    // These stay buffers in the image variant too, although 17, 18 and 29 are as large as a full
    // frame.
    for (int s : {0, 1, 2, 17, 18, 29}) EXPECT_EQ(h.slot(s)->kind, 0) << s;
    expectPerPixelMaps(h, {200e6f, 160e6f});
    h.release();
}

TEST(OpenclHandler, ExternalIqOutputsLeaveTheirSlotsToTheFrames) {
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0);
    IppConfig c = smallConfig();
    c.iqOutputsExternal = 1;
    ASSERT_EQ(h.configure(c), 0);
    // Six slots in a row, from kSlotInphase on, stay null when the outputs are external.
    for (int s = kSlotInphase; s < kSlotInphase + 6; ++s) EXPECT_EQ(h.slot(s), nullptr) << s;
    // Without a map the per-pixel offsets are zero.
    const std::vector<float> ppix = readSlot(h, kSlotPpixel1);
    // There is one float for each byte of a map, so the map's size is also the number of values to
    // check.
    for (int i = 0; i < kMapBytes; ++i) ASSERT_EQ(ppix[i], 0.0f);
    h.release();
}

// The parser comes with the configuration, so the same handler is tried before configuring, with a
// format that has no parser, and with one that has.
TEST(OpenclHandler, StatusLinesNeedARaw12Configuration) {
    LogCapture log;
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0);
    std::vector<uint8_t> bytes(4096, 0);
    Frame raw(IMAGE_RAW, bytes.data(), 0, bytes.size(), 0, "Sensor0");
    FrameEvent event;
    EXPECT_EQ(h.parseStatusLine(raw, event), 22);  // not configured: no parser to dereference
    IppConfig c = smallConfig();
    // Configuring succeeds with this format, so the refusal comes later, from parseStatusLine.
    c.input.format = MFM_2F_3D_RAW16P;  // codes 0 to 5 are all accepted
    ASSERT_EQ(h.configure(c), 0);
    EXPECT_EQ(h.parseStatusLine(raw, event), 22);
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "No status-line parser: configure a RAW12 input first"));
    EXPECT_FALSE(raw.metadata);

    ASSERT_EQ(h.configure(smallConfig()), 0);
    // The return code says that the line was parsed; what was found in it is reported separately
    // in the event.
    EXPECT_EQ(h.parseStatusLine(raw, event), 0);
    ASSERT_TRUE(raw.metadata);
    EXPECT_EQ(event.event, FRAME_OUT_OF_SEQUENCE.event);  // a block of zeros has no sequence
    h.release();
}

// A program without the chain's kernels: every kernel is still attempted and
// the first failure is the result.
TEST(OpenclHandler, MissingKernelsGiveTheFirstFailure) {
    // The copy gets a custom program that really builds for this device but defines a single
    // kernel. Init thus gets through loading and building, and fails at creating kernels.
    const TempFolder copy = copyProgramDir("nokernels");
    const fs::path& dir = copy.path();
    {
        // A first handler lends its context and the device's name, and is released before the
        // handler under test starts.
        OpenclHandler probe(builtProgramDir());
        ASSERT_EQ(probe.init(), 0);
        const OpenclDevice& device = *probe.selectedDevice();
        // This is the name of kernel 0, so kernel 1 is the first that cannot be created.
        const char* source = "__kernel void cl_unpack_raw12_to_16bits(__global const uchar* r, int o,"
                             " __global ushort* d) { d[0] = r[o]; }";
        cl_int err = CL_SUCCESS;
        cl_program program = clCreateProgramWithSource(probe.context(), 1, &source, nullptr, &err);
        ASSERT_EQ(clBuildProgram(program, 1, &device.deviceId, nullptr, nullptr, nullptr), CL_SUCCESS);
        // The program was built for one device, so both queries use one-element arrays: a single
        // size, then a single pointer. The buffer must already have that size when the runtime
        // writes the binary through the pointer.
        size_t size = 0;
        clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr);
        std::vector<uint8_t> binary(size);
        unsigned char* data = binary.data();
        clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(data), &data, nullptr);
        clReleaseProgram(program);
        ProgramKey key;
        // The binary is enciphered with the copy's own key, because init deciphers the file with
        // that one.
        ASSERT_TRUE(readProgramKey((dir / "cl" / "program.key").string(), key));
        std::vector<uint8_t> cipher;
        ASSERT_TRUE(aesEncrypt(binary.data(), binary.size(), key, cipher));
        // False picks the buffer variant's name, the one used without a marker file. The name
        // begins with cl/, so it is joined to the program folder.
        std::ofstream(dir / customProgramName(device.name, false), std::ios::binary)
            .write(reinterpret_cast<const char*>(cipher.data()), std::streamsize(cipher.size()));
        probe.release();
    }
    LogCapture log;
    OpenclHandler h(dir.string());
    // The code is that of kernel 1, and the line for kernel 24 shows that the loop went on after
    // it.
    EXPECT_EQ(h.init(), CL_INVALID_KERNEL_NAME);
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Unable to create kernel 1 => CL_INVALID_KERNEL_NAME"));
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Unable to create kernel 24 => CL_INVALID_KERNEL_NAME"));
    EXPECT_FALSE(log.has(google::GLOG_ERROR, "Unable to create kernel 0 "));
    EXPECT_FALSE(h.ready());
    h.release();
}
