// Fuzzes the counter rules: the bytes of the counter file in, the outcome
// and the text of the next number out. Besides crashes and undefined
// behaviour (the build adds AddressSanitizer and UBSan), every input is
// checked against a plain reference written separately from nextCount.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/instance_counter.h"

namespace {

// What the counter file should give, computed the plain way: the text up
// to the first NUL, leading white space, an optional sign, decimal digits,
// as atoi reads it, but with a magnitude that saturates instead of
// overflowing.
struct Expected {
  sampleApp::CounterStep::Outcome outcome;
  long long number;  // only for kNumber and kNegative
};

constexpr long long kSaturated = 1'000'000'000'000LL;  // far beyond any int

Expected reference(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  const size_t length =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;

  size_t at = 0;
  while (at < length && std::strchr(" \t\n\v\f\r", text[at]) != nullptr) {
    ++at;
  }
  long long sign = 1;
  if (at < length && (text[at] == '-' || text[at] == '+')) {
    sign = text[at] == '-' ? -1 : 1;
    ++at;
  }
  long long magnitude = 0;
  while (at < length && text[at] >= '0' && text[at] <= '9') {
    magnitude = magnitude >= kSaturated ? kSaturated : (magnitude * 10) + (text[at] - '0');
    ++at;
  }

  const long long value = sign * magnitude;
  // The number itself and its successor must both be ints.
  if (value < INT32_MIN || value >= INT32_MAX) {
    return {sampleApp::CounterStep::kOutOfRange, 0};
  }
  return {value < 0 ? sampleApp::CounterStep::kNegative : sampleApp::CounterStep::kNumber, value};
}

[[noreturn]] void fail(const char* what, const uint8_t* data, size_t size) {
  std::fprintf(stderr, "nextCount: %s for input of %zu bytes:", what, size);
  for (size_t i = 0; i < size; ++i) {
    std::fprintf(stderr, " %02x", data[i]);
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const sampleApp::CounterStep step =
      sampleApp::nextCount(std::string_view(reinterpret_cast<const char*>(data), size));
  const Expected expected = reference(data, size);

  if (step.outcome != expected.outcome) {
    fail("wrong outcome", data, size);
  }
  if (expected.outcome == sampleApp::CounterStep::kOutOfRange) {
    return 0;  // nothing is stored, so number and next carry no meaning
  }
  if (step.number != expected.number) {
    fail("wrong number", data, size);
  }
  char successor[32];
  const int successorSize = std::snprintf(successor, sizeof successor, "%lld", expected.number + 1);
  if (step.nextSize != static_cast<size_t>(successorSize) || step.nextSize > sizeof step.next ||
      std::memcmp(step.next, successor, step.nextSize) != 0) {
    fail("next is not the decimal text of number + 1", data, size);
  }
  return 0;
}
