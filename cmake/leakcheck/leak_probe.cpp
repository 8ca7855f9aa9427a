// Makes what the suite's code makes, leaks the one kind named on the command
// line and ends: the leak check, with the suite's suppressions, must report
// that leak and nothing else ("nothing": everything freed, a clean exit).
#include <QThread>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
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
    // The kernel's id of the system thread that ran it.
    pid_t systemThread() const { return systemThread_; }

protected:
    void run() override {
        systemThread_ = static_cast<pid_t>(syscall(SYS_gettid));
        queue_.push_back(new Frame(600 * 804));
    }

private:
    std::vector<Frame*> queue_;
    pid_t systemThread_ = 0;
};

// Returns once the system thread behind the thread object is gone. Its end
// goes on after wait() returns, and until the sanitizer has seen it end, the
// leak check scans its stack and start argument, which hold the object. The
// system thread is detached, so it cannot be joined: the kernel says when it
// is gone.
__attribute__((noinline)) void runFrameThread(bool leak) {
    auto* thread = new FrameThread;
    thread->start();
    thread->wait();
    const pid_t systemThread = thread->systemThread();
    if (!leak) delete thread;
    while (syscall(SYS_tgkill, getpid(), systemThread, 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

__attribute__((noinline)) void useCipherContext(bool leak) {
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

// Zeroes the main thread's stack below main's frame, where the frames that
// made the leak left their pointers to it; the leak check scans that stack.
__attribute__((noinline, no_sanitize_address)) void clearStackBelow() {
    char stack[256 * 1024];
    std::memset(stack, 0, sizeof stack);
    asm volatile("" : : "r"(stack) : "memory");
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
    clearStackBelow();
    return 0;
}
