/*
 * Reads CLA_TEST_SCALE once, at the first call, and shrinks run sizes by it; later changes to the
 * variable have no effect.
 */
#include "test_scale.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

double test_scale() {
  static const double scale = [] {
    const char *s = std::getenv("CLA_TEST_SCALE");
    if (!s || !*s) return 1.0;
    char *end = nullptr;
    const double v = std::strtod(s, &end);
    // Stated as a negated range so that NaN, which fails every comparison, is refused too.
    if (*end != '\0' || !(v > 0.0 && v <= 1.0)) {
      std::fprintf(stderr, "CLA_TEST_SCALE=%s is not a number above 0 and at most 1; full sizes\n", s);
      return 1.0;
    }
    if (v < 1.0) std::fprintf(stderr, "CLA_TEST_SCALE=%s: a lighter run\n", s); // for whoever reads a failure
    return v;
  }();
  return scale;
}

int scaled(int n, int least) {
  const int s = static_cast<int>(n * test_scale());
  // At scale 0.1, scaled(1000, 300) gives 300 and scaled(200, 300) gives 200.
  return std::min(n, std::max(s, least));
}
