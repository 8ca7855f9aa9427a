// Helpers shared by the register-map tests.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "error_test_util.h"

namespace hexlink_test {

// Empties the last-error stack; returns its texts oldest first.
inline std::vector<std::string> TakePushed() {
  std::vector<std::string> texts = DrainStack();
  std::reverse(texts.begin(), texts.end());
  return texts;
}

}  // namespace hexlink_test
