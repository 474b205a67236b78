// Command lines split at NUL bytes into arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments start as one empty string and each NUL byte begins another, so "a\0b" gives {"a",
  // "b"} and a trailing NUL adds an empty last argument.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  std::string text;
  bool on = false;
  std::int64_t n = 0;
  base::FlagSet set("fuzz");
  set.defineString("text", &text, "d", "t");
  set.defineBool("on", &on, true, "b");
  set.defineInt("n", &n, 0, "i");
  auto outcome = set.parse(args);
  // Whatever parsing accepted, the leftover arguments cannot outnumber those given.
  if (outcome.ok() && set.rest().size() > args.size()) __builtin_trap();
  (void)set.usage();
  return 0;
}
