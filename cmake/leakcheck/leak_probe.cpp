// Makes what the suite's code makes, leaks the one kind named on the command
// line and ends: the leak check, with the suite's suppressions, must report
// that leak and nothing else ("nothing": everything freed, a clean exit).
#include <QThread>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "program_file.h"

namespace {

using Frame = std::vector<uint16_t>;

// A thread of the capture thread's kind: its run fills a frame queue.
class FrameThread : public QThread {
public:
    ~FrameThread() override {
        for (Frame* frame : queue_) delete frame;
    }

protected:
    void run() override { queue_.push_back(new Frame(600 * 804)); }

private:
    std::vector<Frame*> queue_;
};

void runFrameThread(bool leak) {
    auto* thread = new FrameThread;
    thread->start();
    thread->wait();
    if (!leak) delete thread;
}

void useCipherContext(bool leak) {
    const QX77R4IppOpencl::ProgramKey key;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data(), 1) != 1)
        std::abort();
    if (!leak) EVP_CIPHER_CTX_free(ctx);
}

// A program file deciphered on a thread of ours that ends only at exit, after
// OpenSSL's own clean-up.
struct ThreadEndingAtExit {
    std::promise<void> exit;
    std::thread thread;
    ~ThreadEndingAtExit() {
        exit.set_value();
        thread.join();
    }
};

void decipherOnAThreadEndingAtExit() {
    // Made before OpenSSL's first use: destroyed after OpenSSL's clean-up.
    static ThreadEndingAtExit late;
    std::promise<void> done;
    late.thread = std::thread([&done, ended = late.exit.get_future()] {
        const QX77R4IppOpencl::ProgramKey key;
        const uint8_t plain[] = "a device binary";
        std::vector<uint8_t> cipher, back;
        if (!QX77R4IppOpencl::aesEncrypt(plain, sizeof plain, key, cipher) ||
            !QX77R4IppOpencl::aesDecrypt(cipher.data(), cipher.size(), key, back) || back.size() != sizeof plain)
            std::abort();
        done.set_value();
        ended.wait();
    });
    done.get_future().wait();
}

}  // namespace

int main(int argc, char** argv) {
    const char* leak = argc == 2 ? argv[1] : "";
    const auto leaks = [&](const char* kind) { return std::strcmp(leak, kind) == 0; };
    if (!leaks("nothing") && !leaks("thread") && !leaks("cipher")) {
        std::fprintf(stderr, "usage: %s nothing|thread|cipher\n", argv[0]);
        return 2;
    }
    decipherOnAThreadEndingAtExit();
    runFrameThread(leaks("thread"));
    useCipherContext(leaks("cipher"));
    return 0;
}
