// A host that loads the comms and capture libraries by path, as the device
// access library does, and then the grabber library: the grabber library
// must use those very copies (one comms state, one legacy capture device).
// This program links none of the three.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Dir() {
  const char *d = getenv("QZR_BOARD_LIB_DIR");
  return d ? std::string(d) + "/" : std::string();
}

template <typename F> F Sym(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

int CountLoaded(const char *base) {
  struct Ctx {
    const char *base;
    int n;
  } ctx{base, 0};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *arg) {
        auto *c = static_cast<Ctx *>(arg);
        const char *s = strrchr(info->dlpi_name, '/');
        if (s && strcmp(s + 1, c->base) == 0) c->n++;
        return 0;
      },
      &ctx);
  return ctx.n;
}

TEST(IpShare, LoadsTheCopiesTheHostLoadedByPath) {
  ASSERT_FALSE(Dir().empty());
  void *com = dlopen((Dir() + "QZRL_COMMS.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(com, nullptr) << dlerror();
  void *cap = dlopen((Dir() + "QZRL_capture_API_x64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(cap, nullptr) << dlerror();
  void *ip = dlopen((Dir() + "QZR_IP-w64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(ip, nullptr) << dlerror();
  EXPECT_EQ(CountLoaded("QZRL_COMMS.so"), 1);
  EXPECT_EQ(CountLoaded("QZRL_capture_API_x64.so"), 1);

  // One comms state: the grabber library's failed open of its own
  // virtual-register instance is the newest error of the host's copy.
  auto com_err = Sym<int32_t (*)(char *)>(com, "QZRL_COMMS_Get_Error_Text");
  auto qzrc_text = Sym<const char *(*)(int)>(com, "qzrc_get_err_string");
  auto stream_new = Sym<int (*)(uint64_t, uint64_t *)>(ip, "QZRIP_Stream_New");
  char text[512] = {};
  ASSERT_EQ(com_err(text), 0);
  EXPECT_STREQ(text, "no error");
  uint64_t h = 1;
  EXPECT_EQ(stream_new(0, &h), 16);  // no board server here
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(com_err(text), 0);
  EXPECT_STREQ(text, qzrc_text(0x20007));

  // One legacy capture device: opened through the host's copy, purged
  // through the grabber library's flush of the same device.
  auto cap_err = Sym<uint32_t (*)(char *)>(cap, "Cap_API_GetErrorText");
  auto cap_init = Sym<uint32_t (*)(uint32_t, uint32_t *, uint32_t *)>(cap, "Cap_API_Init");
  auto ip_check = Sym<int (*)(uint32_t *, uint32_t *)>(ip, "QZRIP_CheckDep");
  uint32_t count = 0;
  EXPECT_EQ(cap_init(0, nullptr, &count), 0u);  // a query: nothing opened
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(cap_init(0, &count, &count), 4u);   // no USB board: the host's copy logs 4
  ASSERT_EQ(cap_err(text), 0u);
  EXPECT_STREQ(text, "Usb init/enumeration fail");
  uint32_t com_ko = 5, cap_ko = 5;
  EXPECT_EQ(ip_check(&com_ko, &cap_ko), 0);
  EXPECT_EQ(com_ko, 0u);
  EXPECT_EQ(cap_ko, 0u);
  auto qzrl_dev_stop = Sym<int (*)(void)>(ip, "QZRL_dev_stop");  // resolved through the grabber's needs
  EXPECT_EQ(qzrl_dev_stop, Sym<int (*)(void)>(cap, "QZRL_dev_stop"));
  EXPECT_EQ(Sym<void *>(ip, "QZR_VReg_Read"), Sym<void *>(com, "QZR_VReg_Read"));
  // Like the device access library, the host keeps them loaded to the end.
}

}  // namespace
