/* MinGW-w64's round, roundf and their integer forms turn the largest value below one
 * half (0.49999997f, 0.49999999999999994) into 1, which breaks the halves-away-from-zero
 * rule the pixel arithmetic relies on. Every Windows program is linked with
 * -Wl,--wrap=... so its calls land here instead. trunc is exact, and so is x - trunc(x). */
#include <math.h>

double __wrap_round(double x) {
  double t = trunc(x);
  if (fabs(x - t) >= 0.5) t += copysign(1.0, x);
  return t;
}

float __wrap_roundf(float x) {
  float t = truncf(x);
  if (fabsf(x - t) >= 0.5f) t += copysignf(1.0f, x);
  return t;
}

long __wrap_lround(double x) { return (long)__wrap_round(x); }
long __wrap_lroundf(float x) { return (long)__wrap_roundf(x); }
long long __wrap_llround(double x) { return (long long)__wrap_round(x); }
long long __wrap_llroundf(float x) { return (long long)__wrap_roundf(x); }
