#include "file_reader.h"

#include <glog/logging.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "regular_file.h"

namespace {

// The texts of a file that cannot be written, and of a name in use.
std::string cannotWrite(const std::string& path, const std::string& why) {
    return "File " + path + " cannot be written (" + why + ")";
}
std::string notReplaced(const std::string& path) { return "File " + path + " exists: it is not replaced"; }
const char kNameTaken[] = "the name is taken: nothing there is replaced";

// Logs the failure and hands its text and reason to the caller; -1.
int report(const std::string& text, std::string* failure, const std::string& why = {},
           std::string* reason = nullptr) {
    LOG(ERROR) << text;
    if (failure) *failure = text;
    if (reason) *reason = why;
    return -1;
}

// Owns the new file; close() reports whether everything written reached it.
// The file is written under a temporary name and takes its own only when
// complete, never over one that exists: a recording or a snapshot never
// replaces what is there, a FIFO or device by that name neither holds the
// writer nor takes its bytes, and a write that fails half-way (a full disk)
// leaves nothing.
class OutFile {
public:
    OutFile(const char* path, std::string* failure, fileio::NewFile* held, std::string* reason)
        : path_(path), failure_(failure), reason_(reason), held_(held) {
        int fd = -1;
        std::string why;
        switch (file_.Create(path, fd, why)) {
            case fileio::FileWrite::kOpened:
                stream_ = ::fdopen(fd, "wb");
                if (!stream_) {
                    fail(std::strerror(errno));
                    ::close(fd);
                    file_.Discard();
                }
                break;
            case fileio::FileWrite::kExists: report(notReplaced(path_), failure_, kNameTaken, reason_); break;
            case fileio::FileWrite::kFailed: fail(why); break;
        }
    }
    ~OutFile() {
        if (stream_) std::fclose(stream_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    bool isOpen() const { return stream_ != nullptr; }

    void write(const void* data, size_t size) {
        if (ok_ && size && std::fwrite(data, 1, size, stream_) != size) fail(std::strerror(errno));
    }
    void write(const std::string& text) { write(text.data(), text.size()); }

    // Writes `count` samples of `outBytes` bytes each, formed by put(index, out).
    template <typename Put>
    void writeSamples(size_t count, size_t outBytes, Put put) {
        uint8_t chunk[64 * 1024];
        size_t used = 0;
        for (size_t i = 0; i < count && ok_; ++i) {
            put(i, chunk + used);
            used += outBytes;
            if (used + outBytes > sizeof chunk) {
                write(chunk, used);
                used = 0;
            }
        }
        write(chunk, used);
    }

    // 0 when every write and the final flush succeeded and the file has its
    // name (or is held for the caller to name), else -1 (logged) and nothing
    // is left of it.
    int close() {
        FILE* f = std::exchange(stream_, nullptr);
        if (std::fclose(f) != 0 && ok_) fail(std::strerror(errno));
        if (!ok_) {
            file_.Discard();
            return -1;
        }
        if (held_) {
            *held_ = std::move(file_);
            return 0;
        }
        std::string why;
        switch (file_.Publish(why)) {
            case fileio::FileWrite::kOpened: return 0;
            case fileio::FileWrite::kExists: return report(notReplaced(path_), failure_, kNameTaken, reason_);
            case fileio::FileWrite::kFailed: break;
        }
        fail(why);
        return -1;
    }

private:
    void fail(const std::string& why) {
        ok_ = false;
        report(cannotWrite(path_, why), failure_, why, reason_);
    }

    std::string path_;
    std::string* failure_;
    std::string* reason_;
    fileio::NewFile* held_;
    fileio::NewFile file_;
    FILE* stream_ = nullptr;
    bool ok_ = true;
};

// An image must have a positive size and at least width x height input words,
// else its file would be one that no reader accepts.
// Logs the refusal of an image and hands its text to the caller; -1.
int refuse(const char* path, const std::string& why, std::string* failure, std::string* reason) {
    return report(std::string("Cannot write ") + path + ": " + why, failure, why, reason);
}

bool checkImage(const char* path, size_t byteCount, size_t wordBytes, int width, int height,
                std::string* failure, std::string* reason) {
    if (width < 1 || height < 1) {
        refuse(path, "image size " + std::to_string(width) + "x" + std::to_string(height), failure, reason);
        return false;
    }
    const uint64_t needed = uint64_t(width) * uint64_t(height) * wordBytes;
    if (byteCount < needed) {
        refuse(path,
               std::to_string(byteCount) + " bytes hold fewer than " + std::to_string(width) + "x" +
                   std::to_string(height) + " samples of " + std::to_string(wordBytes) + " bytes",
               failure, reason);
        return false;
    }
    return true;
}

uint32_t loadWord(const void* base, size_t index, size_t size) {
    const auto* p = static_cast<const uint8_t*>(base) + index * size;
    if (size == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

int writePGM(const char* path, const void* samples, size_t byteCount, int width, int height,
             int maxValue, const char* comment, std::string* failure, fileio::NewFile* held,
             std::string* reason) {
    if (maxValue < 1 || maxValue > 65535)
        return refuse(path, "maximum value " + std::to_string(maxValue) + " is outside 1 to 65535",
                      failure, reason);
    // One byte per sample up to 255, taken from the low byte of 32-bit words;
    // two bytes up to 65535, taken from 16-bit words.
    const size_t outBytes = maxValue <= 255 ? 1 : 2;
    const size_t wordBytes = outBytes == 1 ? 4 : 2;
    if (!checkImage(path, byteCount, wordBytes, width, height, failure, reason)) return -1;

    OutFile file(path, failure, held, reason);
    if (!file.isOpen()) return -1;
    file.write("P5\n#METADATA BEGIN\n#__data_type__,3,Mono\n");
    if (comment) file.write(comment, std::strlen(comment));
    file.write("#METADATA END\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
               std::to_string(maxValue) + "\n");
    file.writeSamples(byteCount / wordBytes, outBytes, [&](size_t i, uint8_t* out) {
        const uint32_t v = loadWord(samples, i, wordBytes);
        if (outBytes == 1) {
            out[0] = uint8_t(v);
        } else {
            out[0] = uint8_t(v >> 8);
            out[1] = uint8_t(v);
        }
    });
    return file.close();
}

int writePFM(const char* path, const float* samples, size_t byteCount, int width, int height,
             int scale, std::string* failure, fileio::NewFile* held, std::string* reason) {
    if (!checkImage(path, byteCount, 4, width, height, failure, reason)) return -1;

    OutFile file(path, failure, held, reason);
    if (!file.isOpen()) return -1;
    file.write("Pf\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
               std::to_string(scale > 0 ? scale : 1) + "\n");
    file.writeSamples(byteCount / 4, 4, [&](size_t i, uint8_t* out) {
        const uint32_t v = loadWord(samples, i, 4);
        out[0] = uint8_t(v >> 24);
        out[1] = uint8_t(v >> 16);
        out[2] = uint8_t(v >> 8);
        out[3] = uint8_t(v);
    });
    return file.close();
}

int writeRaw(const char* path, const void* bytes, size_t byteCount, std::string* failure,
             fileio::NewFile* held, std::string* reason) {
    OutFile file(path, failure, held, reason);
    if (!file.isOpen()) return -1;
    file.write(bytes, byteCount);
    return file.close();
}

int publishTogether(std::vector<fileio::NewFile>& files, std::string* failure, std::string* failedPath,
                    std::string* reason) {
    fileio::FileWrite result = fileio::FileWrite::kFailed;
    std::string why;
    const size_t failed = fileio::PublishAll(files, result, why);
    if (failed == files.size()) return 0;
    const std::string& path = files[failed].path();
    if (failedPath) *failedPath = path;
    return result == fileio::FileWrite::kExists ? report(notReplaced(path), failure, kNameTaken, reason)
                                                : report(cannotWrite(path, why), failure, why, reason);
}
