/*
 * Parses command-line options into caller-owned variables and builds a usage listing. Each define
 * call writes the default into its target at once and records a Flag (type, untyped target
 * pointer, default as text, help) in the name-ordered map flags_. parse walks the arguments left
 * to right, splits name from value and looks the name up. It then hands the Flag and value text to
 * assign, which converts by type and stores only on success. Names parse sets go into present_ and
 * the unconsumed tail into rest_; usage reads the same map to list every option.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "base/quote.h"

namespace base {
namespace {

// Reasons that parse appends after the colon of its error messages; an empty string from a parser
// means success.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

// Accepts exactly these twelve case-sensitive spellings ("yes" and "tRuE" fail); out is written
// only on a match.
bool parseBool(const std::string& s, bool& out) {
  static const std::set<std::string> truths = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string> falsehoods = {"0", "f", "F", "false", "FALSE", "False"};
  if (truths.contains(s)) return out = true, true;
  if (falsehoods.contains(s)) return out = false, true;
  return false;
}

// Integer syntax with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal), as option values have traditionally been read.
std::string parseInt(const std::string& s, std::int64_t& out) {
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // A "0" followed by at least one more character picks the base, and a lone "0" stays decimal.
  // OR-ing with 0x20 lower-cases the letter, so "0X1F" reads as 31 and "010" as octal 8.
  if (v.size() > 1 && v[0] == '0') {
    const char p = static_cast<char>(v[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      v.remove_prefix(2);
    } else {
      base = 8;
      v.remove_prefix(1);
    }
  }
  // Nothing left after sign and prefix, as for "", "-" or "0x", is a parse error.
  if (v.empty()) return kParseError;
  unsigned __int128 magnitude = 0;
  for (char c : v) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
    else return kParseError;
    // A hex digit not valid in the chosen base fails here, so "08" and "0b2" are parse errors
    // rather than range errors.
    if (digit >= base) return kParseError;
    magnitude = magnitude * base + digit;
    // Capping at 2^64, above every accepted magnitude, keeps the 128-bit accumulator from wrapping
    // on long digit strings while still ending in a range error.
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) magnitude = static_cast<unsigned __int128>(1) << 64;
  }
  // The bound is 2^63−1 for positive values and 2^63 for negative ones, so "-9223372036854775808"
  // parses while "9223372036854775808" is out of range.
  const auto limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return kRangeError;
  // Negating in 128 bits before narrowing turns a magnitude of 2^63 into INT64_MIN without signed
  // overflow.
  out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude)) : static_cast<std::int64_t>(magnitude);
  return {};
}

}  // namespace

void FlagSet::define(std::string name, Type type, void* target, std::string defaultText, std::string help) {
  // Assigning through the map replaces any earlier definition of the same name.
  flags_[std::move(name)] = Flag{type, target, std::move(defaultText), std::move(help)};
}

// The target holds its default even if parse is never called or returns an error before reaching
// this option.
void FlagSet::defineString(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Type::text, target, std::move(defaultValue), std::move(help));
}

void FlagSet::defineBool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  // The default is kept as "true"/"false" text, which usage compares against to decide whether to
  // show it.
  define(std::move(name), Type::boolean, target, defaultValue ? "true" : "false", std::move(help));
}

void FlagSet::defineInt(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Type::integer, target, std::to_string(defaultValue), std::move(help));
}

std::string FlagSet::assign(const Flag& flag, const std::string& value) {
  switch (flag.type) {
    case Type::text:
      *static_cast<std::string*>(flag.target) = value;
      return {};
    case Type::boolean:
      // A bad spelling leaves the target untouched.
      return parseBool(value, *static_cast<bool*>(flag.target)) ? std::string() : kParseError;
    case Type::integer: {
      std::int64_t v = 0;
      auto reason = parseInt(value, v);
      // A malformed or out-of-range number leaves the previous value in place.
      if (reason.empty()) *static_cast<std::int64_t*>(flag.target) = v;
      return reason;
    }
  }
  // Reached only for a Type value outside the three enumerators.
  return kParseError;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  using Kind = Outcome::Kind;
  // Emptied up front, so rest_ stays empty after any error return.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Stops at the first non-option: "", "foo" and a lone "-" all end option parsing and stay in
    // rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // A bare "--" is consumed by the extra increment before the break, so it is not part of
      // rest_.
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---cli", "-=x" and "--=x" as bad flag syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Kind::error, fmt::format("bad flag syntax: {}", arg)};
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "-a=b=c" gives value "b=c", and "-a=" gives an empty value that
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is reported only for names not defined as options.
      if (name == "help" || name == "h") return {Kind::help, {}};
      return {Kind::error, fmt::format("flag provided but not defined: -{}", name)};
    }
    const Flag& flag = it->second;
    if (flag.type == Type::boolean) {
      // A switch never takes the next argument: "-launch false" sets launch to true, and "false"
      // then stops parsing as the first remaining argument.
      if (!hasValue) value = "true";
      if (auto reason = assign(flag, value); !reason.empty()) {
        return {Kind::error, fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, reason)};
      }
    } else {
      // The next argument is taken whatever it looks like, so "--network-mode -cli" sets the mode
      // to "-cli".
      if (!hasValue && i + 1 < args.size()) {
        value = args[++i];
        hasValue = true;
      }
      if (!hasValue) return {Kind::error, fmt::format("flag needs an argument: -{}", name)};
      if (auto reason = assign(flag, value); !reason.empty()) {
        return {Kind::error, fmt::format("invalid value {} for flag -{}: {}", quote(value), name, reason)};
      }
    }
    // Reached only after a successful assignment; options earlier in the list keep their new
    // values even if a later one fails.
    present_.insert(name);
  }
  // i now points past the options and any consumed "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    // Switches get no type word after the name.
    if (flag.type == Type::text) out += " string";
    if (flag.type == Type::integer) out += " int";
    out += "\n    \t";
    // Each newline in the help is followed by the same indentation, keeping multi-line help
    // aligned under its option.
    for (char c : flag.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // A default is shown only when it differs from the type's zero value: a non-empty string
    // (quoted), true, or an integer other than 0.
    if (flag.type == Type::text && !flag.defaultText.empty()) {
      out += fmt::format(" (default {})", quote(flag.defaultText));
    } else if (flag.type == Type::boolean && flag.defaultText == "true") {
      out += " (default true)";
    } else if (flag.type == Type::integer && flag.defaultText != "0") {
      out += fmt::format(" (default {})", flag.defaultText);
    }
    out += '\n';
  }
  return out;
}

}  // namespace base
