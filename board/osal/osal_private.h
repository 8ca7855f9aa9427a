// Internal helpers shared by the OS layer's sources.
#ifndef QZR_OSAL_PRIVATE_H
#define QZR_OSAL_PRIVATE_H

#include <cstdio>

// Every message reads "[E] osal <function> line <line><text>".
#define OSAL_ERR(fmt, ...) \
  std::fprintf(stderr, "[E] osal %s line %d" fmt, __func__, __LINE__, ##__VA_ARGS__)

#endif  // QZR_OSAL_PRIVATE_H
