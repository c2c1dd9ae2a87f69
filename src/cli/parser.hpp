// Table-driven command-line parsing. One constant declaration of commands and
// their arguments drives matching, help pages, usage lines and close-match
// suggestions. The declaration is plain constant data (no constructors run
// before main, nothing is built per parse and nothing is kept after one).
//
// Conventions of the parser:
// - "--long VALUE" and "--long=VALUE" both give an option its value; a short
//   option takes "-m VALUE", "-mVALUE" or "-m=VALUE". A value given as the
//   next word may not begin with "-".
// - "--" ends the options: every later word is positional.
// - Options may stand before, between and after the positionals.
// - An option or flag given twice is refused.
// - A word list takes the rest of the line from its first word on, words
//   that begin with "-" included.
// - Integers are strict decimal: no sign for unsigned values, no "+", no
//   blanks, no radix prefix; leading zeros are allowed ("010" is 10).
// - "-h"/"--help" answer with the help of the command they are given to,
//   "-V"/"--version" exist only where a version is declared, and a command
//   with help_subcommand offers "help SUB..." printing what "SUB... --help"
//   prints.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

enum class ValueType : std::uint8_t { Text, Path, Int64, UInt32 };

enum class ArgForm : std::uint8_t {
  Positional,  // takes the next free position
  WordList,    // positional taking one or more words: the rest of the line
  Option,      // --long VALUE or --long=VALUE
  Flag,        // --long, no value; true when given, false when absent
};

// One declared argument. Its id is the field it lands in; the long name
// ("--" and the id with "_" turned into "-") and the value name (the id in
// upper case) derive from it.
struct ArgDef {
  std::string_view id;
  ArgForm form = ArgForm::Positional;
  ValueType type = ValueType::Text;
  bool required = false;
  bool has_default = false;
  std::string_view default_value{};  // declared as text, converted like typed input
  char short_name = 0;
  std::string_view help{};

  constexpr ArgDef with_default(std::string_view value) const {
    ArgDef a = *this;
    a.required = false;
    a.has_default = true;
    a.default_value = value;
    return a;
  }
  constexpr ArgDef with_help(std::string_view text) const {
    ArgDef a = *this;
    a.help = text;
    return a;
  }
  constexpr ArgDef with_short(char c) const {
    ArgDef a = *this;
    a.short_name = c;
    return a;
  }
};

constexpr ArgDef positional(std::string_view id, ValueType type = ValueType::Text) {
  return {.id = id, .form = ArgForm::Positional, .type = type, .required = true};
}
constexpr ArgDef optional_positional(std::string_view id, ValueType type = ValueType::Text) {
  return {.id = id, .form = ArgForm::Positional, .type = type};
}
constexpr ArgDef word_list(std::string_view id) { return {.id = id, .form = ArgForm::WordList}; }
constexpr ArgDef option(std::string_view id, ValueType type = ValueType::Text, std::string_view help = {}) {
  return {.id = id, .form = ArgForm::Option, .type = type, .help = help};
}
constexpr ArgDef flag(std::string_view id, std::string_view help = {}) {
  return {.id = id, .form = ArgForm::Flag, .help = help};
}

// One declared command with its arguments and subcommands.
struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::span<const ArgDef> args{};
  std::span<const CommandDef> subcommands{};
  std::span<const std::string_view> aliases{};  // second names, never listed
  // Id of the argument group that gathers every argument of the command; it
  // changes nothing in what is accepted.
  std::string_view group{};
  bool hidden = false;               // accepted but left out of help listings
  bool subcommand_required = false;  // refuse the command without a subcommand
  bool help_when_bare = false;       // nothing after the command: show its help
  bool help_subcommand = false;      // offer "help SUB..."
  std::string_view version{};        // answer -V/--version with this
};

// Values of one argument after a match, converted by its value type: bool
// for flags, std::string for text and paths, the integer types for numbers.
using Value = std::variant<bool, std::string, std::int64_t, std::uint32_t>;

struct ArgValues {
  std::string_view id;
  std::vector<Value> values;
};

// What a successful match found at one command level: every argument that
// has a value (given, defaulted, or a flag's false) in declaration order,
// and the subcommand chosen below this level, reported by its declared name
// also when it was typed as an alias.
struct Matches {
  std::vector<ArgValues> args;
  std::string_view subcommand;       // empty when none was chosen
  std::unique_ptr<Matches> sub;      // the chosen subcommand's own matches

  const ArgValues* find(std::string_view id) const;
};

enum class OutcomeKind : std::uint8_t {
  Help,
  Version,
  UnknownSubcommand,
  UnknownArgument,
  MissingArgument,
  MissingValue,
  InvalidValue,
  RepeatedArgument,
  MissingSubcommand,
};

// What the parser answers in place of matches: a help page or the version
// (for standard output, exit 0) or a refusal (for standard error, exit 64).
// The text is complete and ends with a line feed.
struct Outcome {
  OutcomeKind kind;
  std::string text;

  bool is_refusal() const { return kind != OutcomeKind::Help && kind != OutcomeKind::Version; }
  int exit_code() const;
};

// Matches an argument vector (program name first; it is never matched)
// against the declared root.
std::expected<Matches, Outcome> match(const CommandDef& root, std::span<const std::string> argv);

// A refusal rendered like the parser's own: the message (and a suggestion
// when there is one), the usage line of `cmd` and where to find more help.
// `path` is the command as typed from the root, e.g. "vell live".
Outcome refusal(const CommandDef& cmd, std::string_view path, OutcomeKind kind, std::string_view message,
                std::string_view suggestion = {});

}  // namespace cli
