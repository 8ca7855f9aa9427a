/*
 * Loads an enciphered OpenCL program file into memory and supplies the pieces around that: file
 * names, the key's text form and AES-256-CBC in both directions. loadProgramFile reads the
 * ciphertext, then the key through readProgramKey and parseProgramKey, and hands both to
 * aesDecrypt. Both cipher directions share runCipher, so chunking, padding and error handling are
 * the same for each. Nothing is kept between calls; buffers that held key text or bytes are wiped
 * once they have been used.
 */
#include "program_file.h"

#include <glog/logging.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "regular_file.h"

namespace QX77R4IppOpencl {
namespace {

// EVP takes int lengths: feed long inputs in pieces.
constexpr size_t kChunk = 1 << 20;
// A key file holds 96 digits; a program file a device binary of a few megabytes.
constexpr uint64_t kMaxKeyFileBytes = 512;
constexpr uint64_t kMaxProgramFileBytes = uint64_t(256) << 20;

// Returning 1 tells ERR_print_errors_cb to go on to the next queued error; 0 would stop it after
// the first.
int logOpensslError(const char* text, size_t, void*) {
    LOG(ERROR) << "Crypto: " << text;
    return 1;
}

void logCryptoErrors(const char* what) {
    LOG(ERROR) << what;
    ERR_print_errors_cb(logOpensslError, nullptr);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL keeps state per thread (its error queue) until the thread ends; a
// thread that ends after OpenSSL's own clean-up at exit would leave it behind.
// A program file is deciphered once in a while: the state goes when it is done.
struct ThreadStateRelease {
    ~ThreadStateRelease() { OPENSSL_thread_stop(); }
};

// On failure out is left empty, so a caller never sees a partial result. Empty input skips the
// update loop: enciphering it yields one 16-byte padding block, deciphering it fails in the final
// step.
bool runCipher(bool decrypt, const uint8_t* in, size_t length, const ProgramKey& key,
               std::vector<uint8_t>& out) {
    const ThreadStateRelease release;  // after the context's own release
    out.clear();
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) {
        logCryptoErrors("Cannot create a cipher context");
        return false;
    }
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data(),
                          decrypt ? 0 : 1) != 1) {
        logCryptoErrors("Cannot initialise AES-256-CBC");
        return false;
    }
    // Padding adds 1 to 16 bytes when enciphering: 16 bytes in give 32 out. One spare block
    // therefore covers both directions, and the real size is set at the end.
    out.resize(length + EVP_MAX_BLOCK_LENGTH);
    size_t written = 0;
    for (size_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min(kChunk, length - done));
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + written, &n, in + done, piece) != 1) {
            logCryptoErrors("AES-256-CBC update failed");
            out.clear();
            return false;
        }
        // n can differ from piece, because deciphering holds back the last block until the final
        // call: a first piece of 1,048,576 bytes yields 1,048,560. Input and output therefore need
        // separate counters.
        written += static_cast<size_t>(n);
        done += static_cast<size_t>(piece);
    }
    int last = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        logCryptoErrors(decrypt ? "AES-256-CBC: bad padding or length" : "AES-256-CBC final failed");
        out.clear();
        return false;
    }
    out.resize(written + static_cast<size_t>(last));
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string programKeyPath(const std::string& programDir) {
    const char* env = std::getenv("OVIDEX_PROGRAM_KEY_FILE");
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    return programDir + "/cl/program.key";
}

// Writes to out only when the whole text is valid; otherwise the caller's key stays as it was.
bool parseProgramKey(const std::string& text, ProgramKey& out) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2 + 1);  // no copies of key bytes left behind
    int high = -1;
    bool bad = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = hexValue(c);
        if (v < 0) {
            bad = true;
            break;
        }
        // high holds the first digit of a pair, or -1 between pairs. For "3f" it becomes 3, then 3
        // * 16 + 15 = 63 is stored.
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // 96 digits make 48 bytes, 32 for the key and 16 for the IV. A high still pending means an odd
    // number of digits.
    const bool ok = !bad && high < 0 && bytes.size() == out.key.size() + out.iv.size();
    if (ok) {
        std::copy(bytes.begin(), bytes.begin() + 32, out.key.begin());
        std::copy(bytes.begin() + 32, bytes.end(), out.iv.begin());
    }
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

bool readProgramKey(const std::string& path, ProgramKey& out, std::string* failure) {
    std::vector<char> bytes;
    std::string why;
    // A key file is short; anything longer is not one.
    bool ok = fileio::ReadRegularFile(path, kMaxKeyFileBytes, bytes, why) == fileio::FileRead::kRead;
    std::string text(bytes.begin(), bytes.end());
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    if (ok && !parseProgramKey(text, out)) {
        ok = false;
        why = "not 96 hexadecimal digits";
    }
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    if (!ok && failure) *failure = why;
    return ok;
}

// Gives a line of 64 digits and a line of 32, which parseProgramKey reads back to the same key
// since it skips the line ends.
std::string formatProgramKey(const ProgramKey& key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : key.key) text += {digits[b >> 4], digits[b & 15]};
    text += '\n';
    for (uint8_t b : key.iv) text += {digits[b >> 4], digits[b & 15]};
    text += '\n';
    return text;
}

std::string customProgramName(const std::string& deviceName, bool imageType) {
    return "cl/saved_ocl_binary_for_" + deviceName + (imageType ? "_image" : "_buffer") + ".bin";
}

std::string genericProgramName(bool spir, uint32_t addressBits) {
    if (spir) return addressBits == 32 ? "cl/isp_x86" : "cl/isp_x64";
    // Any width other than 32 selects the x64 name.
    return addressBits == 32 ? "cl/isp2_x86" : "cl/isp2_x64";
}

// The name becomes part of a path: a slash would point into another folder, and a zero byte would
// end the path early in C file calls.
bool usableDeviceName(const std::string& deviceName) {
    return !deviceName.empty() && deviceName.find('/') == std::string::npos &&
           deviceName.find('\0') == std::string::npos;
}

bool aesDecrypt(const uint8_t* cipher, size_t length, const ProgramKey& key,
                std::vector<uint8_t>& plain) {
    return runCipher(true, cipher, length, key, plain);
}

bool aesEncrypt(const uint8_t* plain, size_t length, const ProgramKey& key,
                std::vector<uint8_t>& cipher) {
    return runCipher(false, plain, length, key, cipher);
}

// The program file is read first, so missingFile is reported even when the key is absent too. For
// decryptFailed, *failure is not set; the cipher errors go to the log. An empty plaintext also
// counts as decryptFailed.
ProgramFileStatus loadProgramFile(const std::string& path, const std::string& keyPath,
                                  std::vector<uint8_t>& binary, std::string* failure) {
    binary.clear();
    std::vector<char> cipher;
    std::string why;
    if (fileio::ReadRegularFile(path, kMaxProgramFileBytes, cipher, why) != fileio::FileRead::kRead) {
        if (failure) *failure = why;
        return ProgramFileStatus::missingFile;
    }
    ProgramKey key;
    if (!readProgramKey(keyPath, key, failure)) return ProgramFileStatus::missingKey;
    // The key lives only for this call.
    const bool ok = aesDecrypt(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), key, binary) &&
                    !binary.empty();
    // Runs whether or not deciphering worked. Unlike a plain memset before the end of scope,
    // OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(&key, sizeof(key));
    return ok ? ProgramFileStatus::ok : ProgramFileStatus::decryptFailed;
}

}  // namespace QX77R4IppOpencl
