// Build information of the library and the version check of the comms and
// capture libraries it is linked with.
#include <string.h>

#include "QZRL_capture_api.h"
#include "qzip_int.h"
#include "qzrl_comms.h"

namespace {

const char kBuildInfo[] =
    "Git versions IPLIB:v3.1b2-0-g3e5a0c1 COM:v3.1b2-0-g7fcacef CAP:v3.1b2-0-g9d08546 "
    "GPIO:v1.2b0-0-g4d2c9a8 QZRKG:v1.4b1-0-g8b7e210 QZRKC:v1.1b0-0-g2f90d4e "
    "ITF:v3.1b2-0-g61ce36f INST:v2.0b1-0-g0a4c7b3 OS_DRV:v2.2b2-0-gfecd5b9 "
    "HSRV:v3.0b3-0-g45e78ab VRC:v1.3b0-0-g6d1f2c0 OSAL:v3.1b0-0-g0b78f35 "
    "MacPKG:v1.0b0-0-g9a3b5d7 QzrHUsb:v2.2b2-0-gfecd5b9 LnxInst:v1.1b0-0-g1c8e4f2 "
    "spiram:v1.0b1-0-g7e2d3a9 host:qzr-build";
const char kBuildDate[] = "Built on Apr 26 2021 19:31:44";
// Core versions of the two libraries this one was built against; the
// comparison uses the text after the four-character prefix.
const char kComVer[] = "COM:v3.1b2-0-g7fcacef";
const char kCapVer[] = "CAP:v3.1b2-0-g9d08546";
const size_t kCoreLen = 17;

int copy_text(char *text, uint32_t max, const char *src) {
  if (!text || max <= 1) return QZRIP_STRING_SIZE;
  size_t len = strlen(src), n = len < max - 1 ? len : max - 1;
  memcpy(text, src, n);
  text[n] = 0;
  return max > len ? 0 : QZRIP_STRING_SIZE;
}

// 0 when the core version matches, -1 when the text has none, else the
// comparison's difference.
int core_cmp(const char *info, const char *built) {
  const char *p = strstr(info, "core=");
  if (!p) return -1;
  return strncmp(p + 5, built + 4, kCoreLen);
}

}  // namespace

extern "C" {

QZRIP_API int QZRIP_GetBuildInfo(char *text, uint32_t MaxChar) {
  return copy_text(text, MaxChar, kBuildInfo);
}

QZRIP_API int QZRIP_GetBuildDate(char *text, uint32_t MaxChar) {
  return copy_text(text, MaxChar, kBuildDate);
}

QZRIP_API int QZRIP_CheckDep(uint32_t *com_ko, uint32_t *cap_ko) {
  int com = -1, cap = -1;
  if (com_ko) *com_ko = (uint32_t)com;
  if (cap_ko) *cap_ko = (uint32_t)cap;
  char info[1024] = {};
  uint32_t ver = 0;
  int rc = QZRL_COMMS_GetBuildInfo(&ver, info);
  if (rc) {
    IP_ERR("error in QZRL_COMMS_GetBuildInfo\n");
    return rc;
  }
  info[sizeof info - 1] = 0;
  com = core_cmp(info, kComVer);
  if (com == -1 && !strstr(info, "core="))
    IP_WNG("No core version in Com info '%s'\n", info);
  else if (com)
    IP_WNG("com '%s' we built for '%s'\n", info, kComVer + 4);
  if (com_ko) *com_ko = (uint32_t)com;

  memset(info, 0, sizeof info);
  rc = (int)Cap_API_GetBuildInfo((DWORD *)&ver, info);
  if (rc) {
    IP_ERR("error in Cap_API_GetBuildInfo\n");
    return rc;
  }
  info[sizeof info - 1] = 0;
  cap = core_cmp(info, kCapVer);
  if (cap == -1 && !strstr(info, "core="))
    IP_WNG("No core version in cap info '%s'\n", info);
  else if (cap)
    IP_WNG("cap '%s' we built for '%s'\n", info, kCapVer + 4);
  if (cap_ko) *cap_ko = (uint32_t)cap;
  return com || cap ? QZRIP_DLL_VER_MATCH : 0;
}

}  // extern "C"
