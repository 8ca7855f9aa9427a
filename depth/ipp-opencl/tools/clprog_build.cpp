// Build step: compiles the kernel source for every OpenCL device of this
// machine, enciphers each device binary with the program key and writes the
// program files where the library's loader looks for them.
//
//   qzr_clprog --source isp.cl --out <program folder> --key <key file> [--generic]
//
// A missing key file is generated. Per device it writes
// cl/saved_ocl_binary_for_<device name>_buffer.bin and ..._image.bin; with
// --generic also the SPIR/PTX-named file for the device chosen by default.

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cl_util.h"
#include "opencl_handler.h"
#include "program_file.h"
#include "regular_file.h"

namespace fs = std::filesystem;
using namespace QX77R4IppOpencl;

namespace {

int fail(const std::string& what) {
    std::cerr << "qzr_clprog: " << what << "\n";
    return 1;
}

// Written under a temporary name (made afresh, so no link there is followed;
// a key file readable by its owner only from the start) and put in the
// place of the earlier file, or of a link by its name, only when complete.
bool writeFileAtomically(const fs::path& path, const std::string& bytes, bool secret) {
    // The error code overload keeps a failed folder creation from throwing; the failure shows when
    // the file is created there.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fileio::NewFile file(fileio::NewFile::Existing::kReplaced);
    int fd = -1;
    std::string why;
    if (file.Create(path.string(), fd, why, secret ? 0600 : 0666) != fileio::FileWrite::kOpened) return false;
    // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
    // repeated; any other error, or a write of nothing, ends the loop with done short of the size.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += size_t(wrote);
    }
    // close comes first in the condition so that the descriptor is closed even after a short
    // write, and its result counts because some file systems report a failed write only there.
    // Publish is reached only with all bytes written.
    if (::close(fd) != 0 || done != bytes.size()) return false;
    return file.Publish(why) == fileio::FileWrite::kOpened;
}

// An existing key file is only read: if that fails, the build stops instead of replacing it, since
// program files enciphered with the old key could not be read with a new one. A new key and iv are
// both random, and success is reported only once the file is written.
bool obtainKey(const fs::path& path, ProgramKey& key) {
    if (fs::exists(path)) return readProgramKey(path.string(), key);
    if (RAND_bytes(key.key.data(), static_cast<int>(key.key.size())) != 1 ||
        RAND_bytes(key.iv.data(), static_cast<int>(key.iv.size())) != 1)
        return false;
    std::cout << "qzr_clprog: generated program key " << path << "\n";
    return writeFileAtomically(path, formatProgramKey(key), true);
}

// Compiles the source for one device; empty on failure (log on stderr).
std::vector<uint8_t> compile(cl_context context, cl_device_id device, const std::string& source,
                             const std::string& options) {
    const char* text = source.c_str();
    const size_t length = source.size();
    cl_int err = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(context, 1, &text, &length, &err);
    if (err != CL_SUCCESS) return {};
    std::vector<uint8_t> binary;
    err = clBuildProgram(program, 1, &device, options.c_str(), nullptr, nullptr);
    if (err != CL_SUCCESS) {
        size_t size = 0;
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string log(size, '\0');
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
        std::cerr << "qzr_clprog: build failed (" << clErrorName(err) << ")\n" << log << "\n";
    } else {
        size_t size = 0;
        // Sizes and binaries come back as arrays with one entry per device. A single size_t and a
        // single pointer are enough because main creates each context for one device; sizeof(data)
        // below is the size of that pointer, not of the binary.
        clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr);
        binary.resize(size);
        unsigned char* data = binary.data();
        if (size == 0 ||
            clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(data), &data, nullptr) != CL_SUCCESS)
            binary.clear();
    }
    clReleaseProgram(program);
    return binary;
}

bool writeProgram(const fs::path& path, const std::vector<uint8_t>& binary, const ProgramKey& key) {
    std::vector<uint8_t> cipher;
    if (!aesEncrypt(binary.data(), binary.size(), key, cipher)) return false;
    return writeFileAtomically(path, std::string(cipher.begin(), cipher.end()), false);
}

}  // namespace

int main(int argc, char** argv) {
    std::string sourcePath, outDir, keyPath;
    bool generic = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The value options test for a following argument first, so an option given last without
        // its value, such as a closing --key, ends up as an unknown argument.
        if (arg == "--generic") generic = true;
        else if (i + 1 < argc && arg == "--source") sourcePath = argv[++i];
        else if (i + 1 < argc && arg == "--out") outDir = argv[++i];
        else if (i + 1 < argc && arg == "--key") keyPath = argv[++i];
        else return fail("unknown argument " + arg);
    }
    if (sourcePath.empty() || outDir.empty() || keyPath.empty())
        return fail("usage: qzr_clprog --source <file.cl> --out <folder> --key <key file> [--generic]");

    ProgramKey key;
    if (!obtainKey(keyPath, key)) return fail("cannot read or create the key file " + keyPath);
    std::ifstream in(sourcePath, std::ios::binary);
    if (!in) return fail("cannot read " + sourcePath);
    std::stringstream source;
    source << in.rdbuf();

    cl_platform_id platformIds[16];
    cl_uint platformCount = 0;
    if (clGetPlatformIDs(16, platformIds, &platformCount) != CL_SUCCESS || platformCount == 0)
        return fail("no OpenCL platform");
    std::vector<OpenclPlatform> platforms;
    // The count reported is that of all platforms present and may exceed what the array holds:
    // with 20 platforms only the first 16 are visited. The device loop is bounded the same way.
    for (cl_uint p = 0; p < std::min<cl_uint>(platformCount, 16); ++p) {
        cl_device_id ids[16];
        cl_uint count = 0;
        // A platform without devices returns an error here and is passed over; it does not end the
        // build.
        if (clGetDeviceIDs(platformIds[p], CL_DEVICE_TYPE_ALL, 16, ids, &count) != CL_SUCCESS) continue;
        OpenclPlatform platform;
        platform.platformId = platformIds[p];
        for (cl_uint d = 0; d < std::min<cl_uint>(count, 16); ++d) {
            OpenclDevice device;
            device.deviceId = ids[d];
            device.platformId = platformIds[p];
            cl_device_type type = 0;
            clGetDeviceInfo(ids[d], CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
            device.deviceType = type;
            clGetDeviceInfo(ids[d], CL_DEVICE_ADDRESS_BITS, sizeof(device.addressBits),
                            &device.addressBits, nullptr);
            device.name = deviceText(ids[d], CL_DEVICE_NAME);
            platform.devices.push_back(device);
        }
        platforms.push_back(platform);
    }
    // chosen is compared by address in the loop below, so platforms must not be changed after this
    // and both loops must go by reference; a copied device would match nothing.
    const OpenclDevice* chosen = chooseDefaultDevice(platforms);

    int written = 0;
    for (const OpenclPlatform& platform : platforms) {
        for (const OpenclDevice& device : platform.devices) {
            cl_int err = CL_SUCCESS;
            cl_context context = clCreateContext(nullptr, 1, &device.deviceId, nullptr, nullptr, &err);
            if (!context) return fail("cannot create a context for " + device.name);
            // The buffer variant is required for each device, so a failure ends the run. The image
            // variant is left out only where the context offers no suitable format; where it does,
            // failing to compile is an error as well.
            const std::vector<uint8_t> buffer = compile(context, device.deviceId, source.str(), "");
            if (buffer.empty()) return fail("cannot compile the kernels for " + device.name);
            cl_image_format format{};
            std::vector<uint8_t> image;
            if (chooseImageFormat(context, format)) {
                std::string options = "-DISP_IMAGE_TYPE";
                if (format.image_channel_order == CL_DEPTH) options += " -DISP_DEPTH_IMAGES";
                image = compile(context, device.deviceId, source.str(), options);
                if (image.empty()) return fail("cannot compile the image kernels for " + device.name);
            } else {
                std::cerr << "qzr_clprog: " << device.name << " has no float images: no image file\n";
            }
            clReleaseContext(context);

            // A device whose name is refused gets no file of its own, but it can still supply the
            // generic one below.
            if (usableDeviceName(device.name)) {
                for (bool imageType : {false, true}) {
                    const std::vector<uint8_t>& binary = imageType ? image : buffer;
                    if (binary.empty()) continue;
                    const fs::path path = fs::path(outDir) / customProgramName(device.name, imageType);
                    if (!writeProgram(path, binary, key)) return fail("cannot write " + path.string());
                    ++written;
                }
            }
            // The generic file holds the buffer variant, and its name depends on SPIR support and
            // the device's address width.
            if (generic && &device == chosen) {
                const std::string extensions = deviceText(device.deviceId, CL_DEVICE_EXTENSIONS);
                const bool spir = extensions.find("cl_khr_spir") != std::string::npos;
                const fs::path path = fs::path(outDir) / genericProgramName(spir, device.addressBits);
                if (!writeProgram(path, buffer, key)) return fail("cannot write " + path.string());
                ++written;
            }
        }
    }
    // The compiler may drop a plain memset of an object that is not read again; OPENSSL_cleanse is
    // made not to be dropped.
    OPENSSL_cleanse(&key, sizeof(key));
    std::cout << "qzr_clprog: wrote " << written << " program files into " << outDir << "\n";
    // Having written nothing counts as a failure, for instance when each device name is refused
    // and --generic is absent.
    return written > 0 ? 0 : 1;
}
