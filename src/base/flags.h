// A command-line option set with single-dash long options and the usual stop rules.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace base {

// Options are written -name or --name; text and integer options take their value
// after "=" or as the next argument, switches only after "=". Parsing stops at
// the first non-option (a lone "-" counts) or after a consumed "--". The set only
// reports what happened; the program decides how to end. Not thread-safe.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each target receives its default at once and its value while parsing; it must
  // outlive the set.
  void defineString(std::string name, std::string* target, std::string defaultValue, std::string help);
  void defineBool(std::string name, bool* target, bool defaultValue, std::string help);
  void defineInt(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help);

  struct Outcome {
    enum class Kind { ok, help, error };
    Kind kind = Kind::ok;
    std::string message;  // the problem, for Kind::error

    bool ok() const { return kind == Kind::ok; }
  };

  Outcome parse(std::span<const std::string> args);

  // The arguments after the options, unchanged.
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the option was present on the command line, in any form.
  bool wasSet(const std::string& name) const { return present_.contains(name); }
  // "Usage of <program>:" and every option in alphabetical order, two lines each.
  std::string usage() const;

 private:
  enum class Type { text, boolean, integer };
  struct Flag {
    Type type;
    void* target;
    std::string defaultText;
    std::string help;
  };

  void define(std::string name, Type type, void* target, std::string defaultText, std::string help);
  // Empty on success, else the reason ("parse error", "value out of range").
  static std::string assign(const Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered: the listing is alphabetical
  std::set<std::string> present_;
  std::vector<std::string> rest_;
};

}  // namespace base
