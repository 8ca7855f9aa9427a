// Helper program of the tests.
//   osal_probe          started by osal_spawn_process: writes what it was
//                       given (session, folder, descriptors) to
//                       osal_probe.report in its working folder
//   osal_probe folder <next>  prints the shared folder twice, the second
//                       time after QZR_SHARED_DIR changed to <next>: the
//                       same text once found, the new one after a failure
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osal.h"

static int report() {
  FILE *f = std::fopen("osal_probe.report.tmp", "w");
  if (!f) return 1;
  char cwd[PATH_MAX] = "";
  if (!getcwd(cwd, sizeof cwd)) return 1;
  std::fprintf(f, "pid %d\nsid %d\npgid %d\ncwd %s\n", int(getpid()), int(getsid(0)), int(getpgrp()), cwd);
  DIR *d = opendir("/proc/self/fd");
  if (!d) return 1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(d) || fd == fileno(f)) continue;
    char link[64], target[PATH_MAX] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    std::fprintf(f, "fd %d %s\n", fd, target);
  }
  closedir(d);
  std::fclose(f);
  return std::rename("osal_probe.report.tmp", "osal_probe.report") == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc == 1) return report();
  if (argc == 3 && std::strcmp(argv[1], "folder") == 0) {
    const char *first = osal_get_tmp_folder();
    std::printf("%s\n", first ? first : "(null)");
    setenv("QZR_SHARED_DIR", argv[2], 1);
    const char *second = osal_get_tmp_folder();
    std::printf("%s\n", second ? second : "(null)");
    return 0;
  }
  return 2;
}
