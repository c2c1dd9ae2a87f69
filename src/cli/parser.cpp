/*
 * Matches an argument vector against the constant command table one level at a time, and renders
 * help pages, usage lines and refusals from that same table. match drops the program name and runs
 * a LevelMatcher for the root. Each matcher puts options and positionals into per-argument slots.
 * When it meets a subcommand name, it gives the remaining words to a new matcher for that
 * subcommand and stops reading. Help, version and every refusal return as the error side of
 * std::expected, so the first one met ends the whole match. finish then applies required checks,
 * flag falses and defaults before a level's Matches is returned.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/fatal.hpp"

namespace cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The parser's own `help` entry, shown in listings of commands that offer it.
constexpr ArgDef kHelpArgs[] = {word_list("command")};
// This entry is never found through find_subcommand. run and help_for check for its name
// themselves, and help_for renders its page for "help help".
constexpr CommandDef kHelpCommand{.name = "help", .about = kHelpAbout, .args = kHelpArgs};

// Only underscores change, so "db_path" becomes "db-path" and the rest of the id is kept as
// written.
std::string long_name(std::string_view id) {
  std::string s(id);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Only ASCII lower-case letters are raised, so "db_path" becomes "DB_PATH" with the underscore
// kept.
std::string value_name(std::string_view id) {
  std::string s(id);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Word lists count as positional everywhere: in usage lines, in the Arguments section and when
// positions are filled.
bool is_positional(const ArgDef& a) { return a.form == ArgForm::Positional || a.form == ArgForm::WordList; }

// How an argument is written in usage lines, help rows and refusals.
std::string display(const ArgDef& a) {
  // For an id "file": required positional "<FILE>", optional "[FILE]", word list "<FILE>...",
  // option "--file <FILE>", flag "--file".
  std::string v = value_name(a.id);
  switch (a.form) {
    case ArgForm::Positional:
      return a.required ? "<" + v + ">" : "[" + v + "]";
    case ArgForm::WordList:
      return (a.required ? "<" + v + ">" : "[" + v + "]") + "...";
    case ArgForm::Option:
      return "--" + long_name(a.id) + " <" + v + ">";
    case ArgForm::Flag:
      return "--" + long_name(a.id);
  }
  // Reached only for a form value outside the declared enumerators.
  return v;
}

// " [OPTIONS]" appears only when an option or flag is declared; the built-in -h/--help does not
// count. For example, a flag and a required positional "file" under path "tool run" give "tool run
// [OPTIONS] <FILE>". " <COMMAND>" is added whenever subcommands are declared, even if all of them
// are hidden.
std::string usage(const CommandDef& cmd, std::string_view path) {
  std::string u(path);
  if (std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) { return !is_positional(a); }))
    u += " [OPTIONS]";
  for (const ArgDef& a : cmd.args)
    if (is_positional(a)) u += " " + display(a);
  if (!cmd.subcommands.empty()) u += " <COMMAND>";
  return u;
}

// One line of a help section: the left-hand label and the right-hand description.
struct Row {
  std::string label;
  std::string text;
};

// An empty row list prints nothing, not even the title. Otherwise every description starts two
// spaces after the longest label. With the labels "<FILE>" (6) and "[N]" (3), "[N]" gets 5 spaces.
// A row with no text prints its label alone, with no trailing blanks.
void append_rows(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.label.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const Row& r : rows) {
    std::string line = "  " + r.label;
    if (!r.text.empty()) line += std::string(width - r.label.size() + 2, ' ') + r.text;
    out += line + "\n";
  }
}

// Sections come in a fixed order: Commands, Arguments, Options. A section with no rows is omitted
// by append_rows, but Options always has at least the -h/--help row.
std::string help_page(const CommandDef& cmd, std::string_view path) {
  std::string out(cmd.about);
  out += "\n\nUsage: " + usage(cmd, path) + "\n";

  std::vector<Row> commands;
  for (const CommandDef& sub : cmd.subcommands)
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  if (cmd.help_subcommand) commands.push_back({std::string(kHelpCommand.name), std::string(kHelpAbout)});
  append_rows(out, "Commands", commands);

  std::vector<Row> arguments, options;
  for (const ArgDef& a : cmd.args) {
    std::string text(a.help);
    // A default is appended to any help text, so a help "Port" with default "8080" reads "Port
    // [default: 8080]".
    if (a.has_default) text += std::string(text.empty() ? "" : " ") + "[default: " + std::string(a.default_value) + "]";
    if (is_positional(a)) {
      arguments.push_back({display(a), text});
    } else {
      // Without a short name, four blanks take the place of "-x, " so that long names line up in
      // one column.
      std::string prefix = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
      options.push_back({prefix + display(a), text});
    }
  }
  options.push_back({"-h, --help", "Print help"});
  if (!cmd.version.empty()) options.push_back({"-V, --version", "Print version"});
  append_rows(out, "Arguments", arguments);
  append_rows(out, "Options", options);
  return out;
}

Outcome help_outcome(const CommandDef& cmd, std::string_view path) { return {OutcomeKind::Help, help_page(cmd, path)}; }

// Optimal string alignment distance: edits, with a swap of two neighbours
// counted as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
  // column 0 count pure insertions and deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The swap case makes "hlep" against "help" cost 1 rather than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The closest candidate when it is near enough to be a likely typo: at most
// one edit for every three letters of the longer word. Ties go to the
// earlier candidate.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  // The threshold skips a candidate when dist * 3 exceeds the longer length. "stat" against
  // "start" (distance 1, length 5) is kept, since 3 ≤ 5. A one- or two-letter word can only match
  // exactly. The strict < keeps the earlier candidate on a tie.
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const std::string& c : candidates) {
    std::size_t dist = edit_distance(word, c);
    if (dist * 3 > std::max(word.size(), c.size())) continue;
    if (!best || dist < best_distance) {
      best = c;
      best_distance = dist;
    }
  }
  return best;
}

// Hidden subcommands and aliases are never offered. An empty result makes refusal leave out the
// "did you mean" part.
std::string suggest_subcommand(const CommandDef& cmd, std::string_view word) {
  std::vector<std::string> names;
  for (const CommandDef& sub : cmd.subcommands)
    if (!sub.hidden) names.emplace_back(sub.name);
  if (cmd.help_subcommand) names.emplace_back(kHelpCommand.name);
  auto c = closest(word, names);
  return c ? *c : std::string();
}

// Only long names are candidates, with "help" always included and "version" only when one is
// declared. The result comes back prefixed with "--".
std::string suggest_option(const CommandDef& cmd, std::string_view name) {
  std::vector<std::string> names;
  for (const ArgDef& a : cmd.args)
    if (!is_positional(a)) names.push_back(long_name(a.id));
  names.emplace_back("help");
  if (!cmd.version.empty()) names.emplace_back("version");
  auto c = closest(name, names);
  return c ? "--" + *c : std::string();
}

// Hidden subcommands and aliases are both accepted here. When names collide, the first declared
// subcommand wins.
const CommandDef* find_subcommand(const CommandDef& cmd, std::string_view word) {
  for (const CommandDef& sub : cmd.subcommands) {
    if (sub.name == word) return &sub;
    for (std::string_view alias : sub.aliases)
      if (alias == word) return &sub;
  }
  return nullptr;
}

// from_chars with base 10 rejects "+", blanks and radix prefixes. A value out of range sets ec,
// and trailing characters such as "12a" leave end short; either case yields nullopt. For UInt32,
// "-1" fails to parse. Text and Path are never refused.
std::optional<Value> convert(ValueType type, std::string_view text) {
  switch (type) {
    case ValueType::Text:
    case ValueType::Path:
      return Value(std::string(text));
    case ValueType::Int64: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return Value(v);
    }
    case ValueType::UInt32: {
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return Value(v);
    }
  }
  return std::nullopt;
}

// This wording is used only in InvalidValue refusals. The default branch covers Text and Path,
// which convert never refuses.
std::string expected_form(ValueType type) {
  switch (type) {
    case ValueType::Int64:
      return "a decimal whole number from -9223372036854775808 to 9223372036854775807";
    case ValueType::UInt32:
      return "a decimal whole number from 0 to 4294967295";
    default:
      return "a text";
  }
}

// `help SUB...`: the help page of the named command, exactly as
// "SUB... --help" renders it.
Outcome help_for(const CommandDef& root, std::string path, std::span<const std::string> names) {
  // Each name descends one level, and the path grows by the declared name even when an alias was
  // typed. "help", "-h" or "--help" as the first name gives the help of the help entry itself. An
  // empty name list gives the help of the command the help word was typed under.
  const CommandDef* cur = &root;
  for (const std::string& name : names) {
    if (cur == &root && (name == "help" || name == "-h" || name == "--help"))
      return help_outcome(kHelpCommand, path + " help");
    const CommandDef* sub = cur->subcommands.empty() ? nullptr : find_subcommand(*cur, name);
    if (sub == nullptr) {
      // A level without subcommands has nothing to suggest, so the word is reported as an
      // unexpected argument instead.
      if (cur->subcommands.empty())
        return refusal(*cur, path, OutcomeKind::UnknownArgument, "unexpected argument '" + name + "'");
      return refusal(*cur, path, OutcomeKind::UnknownSubcommand, "unrecognized subcommand '" + name + "'",
                     suggest_subcommand(*cur, name));
    }
    cur = sub;
    path += " ";
    path += sub->name;
  }
  return help_outcome(*cur, path);
}

// Matching of one command level; everything after a chosen subcommand's name
// belongs to that subcommand.
class LevelMatcher {
 public:
  // got_ has one slot per declared argument, indexed like cmd.args; nullopt means the argument has
  // not been seen. cmd_ is kept by reference, so the CommandDef must outlive the matcher.
  LevelMatcher(const CommandDef& cmd, std::string path) : cmd_(cmd), path_(std::move(path)), got_(cmd.args.size()) {}

  // The checks for each word run in this order, and the order matters. Once a word list has
  // started, every word, including "-x" and "--", is its value. Next comes "--", then words that
  // start with "-". A lone "-" counts as positional. A command with subcommands never takes
  // positionals at its own level.
  std::expected<Matches, Outcome> run(std::span<const std::string> words) {
    // Only a truly empty word list counts as bare; a lone "--" does not.
    if (words.empty() && cmd_.help_when_bare) return std::unexpected(help_outcome(cmd_, path_));
    Matches m;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (word_list_ != kNone) {
        got_[word_list_]->push_back(Value(w));
        continue;
      }
      if (!options_ended_ && w == "--") {
        options_ended_ = true;
        continue;
      }
      if (!options_ended_ && w.size() > 1 && w[0] == '-') {
        if (auto bad = take_option(words, i)) return std::unexpected(std::move(*bad));
        continue;
      }
      if (!cmd_.subcommands.empty()) {
        if (options_ended_) return fail(OutcomeKind::UnknownArgument, "unexpected argument '" + w + "'");
        if (cmd_.help_subcommand && w == kHelpCommand.name)
          return std::unexpected(help_for(cmd_, path_, words.subspan(i + 1)));
        const CommandDef* sub = find_subcommand(cmd_, w);
        if (sub == nullptr)
          return fail(OutcomeKind::UnknownSubcommand, "unrecognized subcommand '" + w + "'", suggest_subcommand(cmd_, w));
        // The rest of the line after the subcommand word belongs to the subcommand. Its error is
        // passed up unchanged, and the break leaves the remaining words to it. This level's finish
        // still runs afterwards.
        auto sub_matches = LevelMatcher(*sub, path_ + " " + std::string(sub->name)).run(words.subspan(i + 1));
        if (!sub_matches) return sub_matches;
        // The declared name is recorded even when the word was an alias.
        m.subcommand = sub->name;
        m.sub = std::make_unique<Matches>(std::move(*sub_matches));
        break;
      }
      if (auto bad = take_positional(w)) return std::unexpected(std::move(*bad));
    }
    if (auto bad = finish(m)) return std::unexpected(std::move(*bad));
    return m;
  }

 private:
  // Marks "no index", both for the option lookup and for word_list_ before any word list starts.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // fail suits run's std::expected return, while refuse suits the helpers that return
  // std::optional. Both render the same refusal for this level.
  std::unexpected<Outcome> fail(OutcomeKind kind, const std::string& message, std::string_view suggestion = {}) {
    return std::unexpected(refusal(cmd_, path_, kind, message, suggestion));
  }

  std::optional<Outcome> refuse(OutcomeKind kind, const std::string& message, std::string_view suggestion = {}) {
    return refusal(cmd_, path_, kind, message, suggestion);
  }

  // emplace resets the slot to a new vector before the converted value is added. Converting here
  // also covers declared defaults, so an unconvertible default is refused only at the moment it is
  // used.
  std::optional<Outcome> store(std::size_t index, std::string_view text) {
    const ArgDef& a = cmd_.args[index];
    auto v = convert(a.type, text);
    if (!v)
      return refuse(OutcomeKind::InvalidValue, "invalid value '" + std::string(text) + "' for '" + display(a) +
                                                   "': expected " + expected_form(a.type));
    got_[index].emplace();
    got_[index]->push_back(std::move(*v));
    return std::nullopt;
  }

  // Positions are filled in declaration order, skipping options and flags. With the args option,
  // positional a and optional positional b, the first free word goes to a, the second to b, and a
  // third is refused.
  std::optional<Outcome> take_positional(const std::string& w) {
    while (next_positional_ < cmd_.args.size() && !is_positional(cmd_.args[next_positional_])) ++next_positional_;
    if (next_positional_ >= cmd_.args.size()) return refuse(OutcomeKind::UnknownArgument, "unexpected argument '" + w + "'");
    std::size_t index = next_positional_++;
    if (auto bad = store(index, w)) return bad;
    // From here on, run appends every remaining word to this slot without conversion.
    if (cmd_.args[index].form == ArgForm::WordList) word_list_ = index;
    return std::nullopt;
  }

  // One word that begins with "-"; may take the next word as its value.
  std::optional<Outcome> take_option(std::span<const std::string> words, std::size_t& i) {
    const std::string& w = words[i];
    // Help and version are answered at the first word that asks for them. Words after it are never
    // examined.
    if (w == "-h" || w == "--help") return help_outcome(cmd_, path_);
    if (!cmd_.version.empty() && (w == "-V" || w == "--version"))
      return Outcome{OutcomeKind::Version, std::string(cmd_.name) + " " + std::string(cmd_.version) + "\n"};

    std::size_t index = kNone;
    std::optional<std::string> inline_value;
    std::string shown;  // the option as the refusal names it
    // "--db-path=/x" gives name "db-path" and value "/x". "--name=" gives an empty value, which
    // counts as supplied. Long names match both options and flags.
    if (w.starts_with("--")) {
      std::string_view body = std::string_view(w).substr(2);
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
      shown = "--" + std::string(name);
      for (std::size_t k = 0; k < cmd_.args.size(); ++k)
        if (!is_positional(cmd_.args[k]) && long_name(cmd_.args[k].id) == name) index = k;
      if (index == kNone)
        return refuse(OutcomeKind::UnknownArgument, "unexpected argument '" + shown + "'", suggest_option(cmd_, name));
    } else {
      // Short names are looked up among options only. "-mVALUE" and "-m=VALUE" both give "VALUE".
      shown = w.substr(0, 2);
      for (std::size_t k = 0; k < cmd_.args.size(); ++k)
        if (cmd_.args[k].form == ArgForm::Option && cmd_.args[k].short_name == w[1]) index = k;
      if (index == kNone) return refuse(OutcomeKind::UnknownArgument, "unexpected argument '" + w + "'");
      if (w.size() > 2) inline_value = w.substr(w[2] == '=' ? 3 : 2);
    }

    const ArgDef& a = cmd_.args[index];
    // Repetition is refused before the second value is looked at, so a valid second value is
    // refused too.
    if (got_[index]) return refuse(OutcomeKind::RepeatedArgument, "the argument '" + display(a) + "' cannot be used more than once");
    if (a.form == ArgForm::Flag) {
      if (inline_value)
        return refuse(OutcomeKind::InvalidValue, "unexpected value '" + *inline_value + "' for '" + shown + "': it takes no value");
      got_[index].emplace();
      got_[index]->emplace_back(std::in_place_type<bool>, true);
      return std::nullopt;
    }
    if (!inline_value) {
      // A next word that starts with "-" and is longer than one character is never taken as a
      // value. So "--count -5" is MissingValue, while "--count=-5" and "-c-5" work.
      bool next_is_value = i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-');
      if (!next_is_value)
        return refuse(OutcomeKind::MissingValue, "a value is required for '" + display(a) + "' but none was supplied");
      // Advancing i here stops run from reading the value word again.
      inline_value = words[++i];
    }
    return store(index, *inline_value);
  }

  // After the last word: required checks, defaults and flags.
  std::optional<Outcome> finish(Matches& m) {
    if (!cmd_.subcommands.empty() && m.subcommand.empty() && cmd_.subcommand_required)
      return refuse(OutcomeKind::MissingSubcommand, "a subcommand is required but one was not provided");
    std::vector<std::string> missing;
    for (std::size_t k = 0; k < cmd_.args.size(); ++k)
      if (cmd_.args[k].required && !got_[k]) missing.push_back(display(cmd_.args[k]));
    if (!missing.empty()) {
      std::string message = missing.size() == 1 ? "the following required argument was not provided:"
                                                 : "the following required arguments were not provided:";
      for (const std::string& s : missing) message += " " + s;
      return refuse(OutcomeKind::MissingArgument, message);
    }
    for (std::size_t k = 0; k < cmd_.args.size(); ++k) {
      const ArgDef& a = cmd_.args[k];
      // An absent flag still reports false. An absent argument with no default is left out, and
      // find returns nullptr for it.
      if (!got_[k] && a.form == ArgForm::Flag) got_[k] = std::vector<Value>{Value(false)};
      if (!got_[k] && a.has_default) {
        if (auto bad = store(k, a.default_value)) return bad;
      }
      // The slot is moved out, so finish must run only once per matcher.
      if (got_[k]) m.args.push_back({a.id, std::move(*got_[k])});
    }
    return std::nullopt;
  }

  const CommandDef& cmd_;
  std::string path_;
  std::vector<std::optional<std::vector<Value>>> got_;
  std::size_t next_positional_ = 0;
  std::size_t word_list_ = kNone;
  bool options_ended_ = false;
};

}  // namespace

// A linear scan that returns the first entry with this id.
const ArgValues* Matches::find(std::string_view id) const {
  for (const ArgValues& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

// Help and version exit with ok; every other kind exits with the usage code.
int Outcome::exit_code() const { return is_refusal() ? common::exit_code::usage : common::exit_code::ok; }

Outcome refusal(const CommandDef& cmd, std::string_view path, OutcomeKind kind, std::string_view message,
                std::string_view suggestion) {
  // The message is prefixed with the first word of the path only, so "tool live" gives "tool:
  // ...". The usage line and the hint use the full path.
  std::string text = std::string(path.substr(0, path.find(' '))) + ": " + std::string(message);
  if (!suggestion.empty()) text += "; did you mean '" + std::string(suggestion) + "'?";
  text += "\nUsage: " + usage(cmd, path) + "\n";
  text += "Try '" + std::string(path) + " --help' for more information.\n";
  return {kind, std::move(text)};
}

std::expected<Matches, Outcome> match(const CommandDef& root, std::span<const std::string> argv) {
  // An empty argv leaves no words, so a root with help_when_bare answers with its help. The path
  // starts from root.name, not from argv[0].
  std::span<const std::string> words = argv.empty() ? argv : argv.subspan(1);
  return LevelMatcher(root, std::string(root.name)).run(words);
}

}  // namespace cli
