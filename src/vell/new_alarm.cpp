/*
 * Implements the `new-alarm` command and the alarm store it shares with the listening poll. A time
 * spec becomes a Unix epoch through the relative parser or through an RFC 3339 or local-time
 * parser, the body comes from the words, a message file or standard input, and append_entry adds
 * the pair to pulses/{id}.json under the sibling ".lock" file. On the poll's side,
 * drain_due_into_cache fires due entries into the Self's spool through fire_expired_inline and
 * fire_alarm_entry. It then rewrites the store under the same lock, merged with whatever the store
 * gained since the cache was loaded. Store reads never fail and only whole-file replacement writes
 * it, so both sides can run at once.
 */
#include "vell/new_alarm.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/stream.hpp"
#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "common/vellery.hpp"
#include "platform/file_sync.hpp"
#include "platform/lock.hpp"
#include "platform/local_time.hpp"

namespace vell::new_alarm {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRelativeForms = "expected +Nm, +Nh, or +NhMm";

// The newline is appended before the single write and the stream is flushed at once, so each line
// reaches the stream whole and in call order.
void put_line(std::FILE* to, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

void trace_line(const std::string& text) {
  if (common::trace::enabled()) put_line(stderr, text);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  // A lone sign is rejected, because after removing it the digit check sees an empty string: "+"
  // and "-" both give nothing.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  // from_chars takes a minus sign but not a plus; keep the minus so that the
  // most negative value parses.
  std::string_view num = negative ? s : digits;
  // Example: "+5" parses "5" as 5. "-9223372036854775808" parses with its minus kept, although its
  // digits alone exceed the positive range.
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc{} || end != num.data() + num.size()) return std::nullopt;
  return v;
}

std::string out_of_range(std::string_view spec) { return "time spec '" + std::string(spec) + "' is out of range"; }

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Shifts the year to start in March, so the leap day falls at the end of the counted year.
  // Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080
  // - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Maps March..February to 0..11 and gives the day of that shifted year. For 2000-03-01 doy is 0,
  // and the result is 5*146097 - 719468 = 11017.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(std::int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

struct Civil {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;

  bool valid() const {
    // Only the upper bounds of the time fields are checked, because read_number yields digits only
    // and so never a negative value.
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour <= 23 &&
           minute <= 59 && second <= 59;
  }
  // The instant these fields name when read as UTC.
  std::int64_t as_utc() const {
    // Ignores any offset and treats the fields as UTC. The callers subtract an offset, or probe
    // local_time, to get the real instant.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  }
};

// Reads between min_digits and max_digits decimal digits at pos.
bool read_number(std::string_view s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits,
                 std::int64_t& out) {
  // Stops after max_digits even when more digits follow. A year "20261" reads 2026 and leaves "1",
  // which then fails the following expect('-').
  std::size_t start = pos;
  out = 0;
  while (pos < s.size() && pos - start < max_digits && is_digit(s[pos])) out = out * 10 + (s[pos++] - '0');
  return pos - start >= min_digits;
}

template <class T>
bool read_field(std::string_view s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits, T& out) {
  std::int64_t v = 0;
  if (!read_number(s, pos, min_digits, max_digits, v)) return false;
  out = static_cast<T>(v);
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD" "T" "HH:MM:SS" [".digits"] ("Z" | "+HH:MM" | "-HH:MM"), with
// a lower-case t or z, or a blank between date and time, also taken.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  std::size_t p = 0;
  Civil c;
  // Every date and time field must have exactly its full digit count here: "2026-3-29T..." is
  // refused, unlike in parse_local_fields.
  if (!read_field(s, p, 4, 4, c.year) || !expect(s, p, '-') || !read_field(s, p, 2, 2, c.month) ||
      !expect(s, p, '-') || !read_field(s, p, 2, 2, c.day))
    return std::nullopt;
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  if (!read_field(s, p, 2, 2, c.hour) || !expect(s, p, ':') || !read_field(s, p, 2, 2, c.minute) ||
      !expect(s, p, ':') || !read_field(s, p, 2, 2, c.second))
    return std::nullopt;
  // Fractional seconds must have at least one digit and are dropped, so the result stays whole
  // seconds.
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t start = p;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == start) return std::nullopt;
  }
  // An offset or Z is mandatory. A string that ends here is refused and left for
  // parse_local_fields to try.
  if (p >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh = 0, om = 0;
    if (!read_field(s, p, 2, 2, oh) || !expect(s, p, ':') || !read_field(s, p, 2, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Example "2026-03-29T15:30:00+02:00": offset is 7200, so the result is the UTC reading of
    // 15:30 minus two hours, which is 13:30Z.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // The calendar check runs only after the whole string matched, so "2026-02-30T00:00:00Z" fails
  // here and not during scanning.
  if (p != s.size() || !c.valid()) return std::nullopt;
  return c.as_utc() - offset;
}

// A local date and time "%Y-%m-%dT%H:%M:%S" without offset.
std::optional<Civil> parse_local_fields(std::string_view s) {
  std::size_t p = 0;
  Civil c;
  // Month through second take one or two digits, and only an upper-case T separates date from
  // time.
  if (!read_field(s, p, 4, 4, c.year) || !expect(s, p, '-') || !read_field(s, p, 1, 2, c.month) ||
      !expect(s, p, '-') || !read_field(s, p, 1, 2, c.day) || !expect(s, p, 'T') ||
      !read_field(s, p, 1, 2, c.hour) || !expect(s, p, ':') || !read_field(s, p, 1, 2, c.minute) ||
      !expect(s, p, ':') || !read_field(s, p, 1, 2, c.second))
    return std::nullopt;
  if (p != s.size() || !c.valid()) return std::nullopt;
  return c;
}

// Every instant whose local wall clock reads the given fields: none in a
// skipped hour, two in a repeated one. The offsets in effect a day either
// side cover any single transition near the time.
std::vector<std::int64_t> local_instants(const Civil& c) {
  // The wall reading taken as if it were UTC. Each probe's offset turns it into a candidate, which
  // counts only when local time at that candidate really uses the same offset.
  const std::int64_t wall = c.as_utc();
  std::vector<std::int64_t> found;
  for (std::int64_t probe : {wall - 86400, wall, wall + 86400}) {
    auto f = platform::local_time::at(probe);
    if (!f) continue;
    // Example: wall 12:00 with offset +3600 gives t = 11:00 UTC. It is kept only if local_time at
    // 11:00 UTC also reports +3600.
    std::int64_t t = wall - f->utc_offset;
    auto at_t = platform::local_time::at(t);
    if (!at_t || at_t->utc_offset != f->utc_offset) continue;
    bool seen = false;
    // Probes sharing one offset produce the same t, so duplicates are dropped. Two entries remain
    // only when two different offsets both fit.
    for (auto x : found) seen = seen || x == t;
    if (!seen) found.push_back(t);
  }
  return found;
}

std::string pad(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  // Only pads and never truncates: pad(7, 2) is "07", and pad(12345, 4) stays "12345".
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  auto text = common::stream::read_all(f);
  std::fclose(f);
  return text;
}

std::expected<std::string, std::string> read_utf8(std::expected<std::string, std::string> bytes) {
  // An existing read failure passes through unchanged. Only a successful read whose bytes are not
  // UTF-8 is turned into a failure.
  if (bytes && !common::utf8::is_valid(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

void trim_trailing_line_breaks(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

bool is_blank(std::string_view s) {
  for (char c : s)
    if (!is_space(c)) return false;
  return true;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

fs::path lock_path(const fs::path& store) {
  // Appends to the whole file name instead of replacing the extension: "pulses/x.json" gives
  // "pulses/x.json.lock".
  fs::path p = store;
  p += ".lock";
  return p;
}

std::string render(const std::vector<AlarmEntry>& entries) {
  // An empty list is written as the bare "[]" and does not go through the JSON dump.
  if (entries.empty()) return "[]";
  try {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
      nlohmann::ordered_json obj;
      obj["epoch"] = e.epoch;
      obj["message"] = e.message;
      arr.push_back(std::move(obj));
    }
    // Replace rather than refuse bytes that are not UTF-8: refusing would
    // leave nothing but an empty list to write.
    return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Any exception from building or dumping the array gives the empty list text.
    return "[]";
  }
}

std::string debug_quote(std::string_view s) {
  // Escapes only quote, backslash, newline, CR and tab. Other bytes are copied as they are, for
  // trace output only.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + std::to_string(entries[i].epoch) + ", " + debug_quote(entries[i].message) + ")";
  }
  return out + "]";
}

}  // namespace

std::int64_t now_secs() {
  // duration_cast truncates toward zero, so fractions of a second are dropped.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The sign is checked on the raw clock count, so any time before 1970 stops the process through
  // common::fatal.
  if (since.count() < 0) common::fatal("System clock before UNIX epoch");
  return static_cast<std::int64_t>(secs);
}

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
  const std::int64_t now = now_secs();
  // Only a leading plus selects the relative form. A spec with leading blanks goes to the absolute
  // parsers and fails there.
  if (!spec.empty() && spec[0] == '+') {
    auto secs = parse_relative_time_spec(spec.substr(1));
    if (!secs) return secs;
    std::int64_t due = 0;
    // N is signed, so "+-5m" gives now - 300. That epoch is already past and fires at the next
    // drain.
    if (__builtin_add_overflow(now, *secs, &due)) return std::unexpected(out_of_range(spec));
    return due;
  }
  return parse_absolute_time_spec(spec);
}

std::expected<std::int64_t, std::string> parse_relative_time_spec(std::string_view rest) {
  const std::string quoted(rest);
  std::int64_t hours = 0, minutes = 0;
  // Examples: "1h30m" gives hours 1 and minutes 30, so 5400. "2h" leaves `after` empty, so 7200.
  // "90m" takes the else branch, so 5400. "1h30" fails because it does not end in m.
  if (auto h = rest.find('h'); h != std::string_view::npos) {
    auto parsed_hours = parse_i64(rest.substr(0, h));
    if (!parsed_hours) return std::unexpected("invalid hours in '" + quoted + "'");
    hours = *parsed_hours;
    std::string_view after = rest.substr(h + 1);
    if (!after.empty()) {
      if (after.back() != 'm')
        return std::unexpected("unrecognized time spec '" + quoted + "': " + kRelativeForms);
      auto parsed_minutes = parse_i64(after.substr(0, after.size() - 1));
      if (!parsed_minutes) return std::unexpected("invalid minutes in '" + quoted + "'");
      minutes = *parsed_minutes;
    }
  } else {
    if (rest.empty() || rest.back() != 'm')
      return std::unexpected("unrecognized time spec '+" + quoted + "': " + kRelativeForms);
    auto parsed_minutes = parse_i64(rest.substr(0, rest.size() - 1));
    if (!parsed_minutes) return std::unexpected("invalid minutes in '" + quoted + "'");
    minutes = *parsed_minutes;
  }
  std::int64_t hour_secs = 0, minute_secs = 0, total = 0;
  // Each product and the sum are overflow-checked, so a huge N gives the out-of-range text rather
  // than a wrapped value.
  if (__builtin_mul_overflow(hours, std::int64_t{3600}, &hour_secs) ||
      __builtin_mul_overflow(minutes, std::int64_t{60}, &minute_secs) ||
      __builtin_add_overflow(hour_secs, minute_secs, &total))
    return std::unexpected(out_of_range("+" + quoted));
  return total;
}

std::expected<std::int64_t, std::string> parse_absolute_time_spec(std::string_view spec) {
  // The offset form is tried first. Only a spec without an offset falls through to local-time
  // resolution.
  if (auto epoch = parse_rfc3339(spec)) return *epoch;
  if (auto fields = parse_local_fields(spec)) {
    auto instants = local_instants(*fields);
    // A skipped local time gives no instant and a repeated one gives two, and both report the spec
    // as ambiguous.
    if (instants.size() == 1) return instants.front();
    return std::unexpected("ambiguous local datetime '" + std::string(spec) + "'");
  }
  return std::unexpected("unrecognized time spec '" + std::string(spec) +
                         "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)");
}

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<fs::path>& message_file, std::FILE* input) {
  std::string joined = join_words(words);
  // Words that are only blanks count as absent, so the message file or standard input is used
  // instead.
  if (!is_blank(joined)) return joined;
  if (message_file) {
    auto text = read_utf8(read_file(*message_file));
    if (!text)
      return std::unexpected("NEW-ALARM-INVALID: cannot read message file " + message_file->string() + ": " +
                             text.error());
    // A file holding nothing but line breaks becomes empty after the trim and is refused like an
    // empty file.
    trim_trailing_line_breaks(*text);
    if (text->empty()) return std::unexpected("NEW-ALARM-INVALID: message file " + message_file->string() + " is empty");
    return *text;
  }
  // Standard input is read only when there are no usable words and no message file, and it is read
  // to its end.
  auto text = read_utf8(common::stream::read_all(input));
  if (!text) return std::unexpected("NEW-ALARM-INVALID: stdin read failed: " + text.error());
  trim_trailing_line_breaks(*text);
  if (text->empty())
    return std::unexpected(std::string(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."));
  return *text;
}

bool is_msys_mangled(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && is_space(body[start])) ++start;
  std::string_view s = body.substr(start);
  auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive letter, colon and slash, followed by the listed prefix or by one of the fragments
  // compared without regard to case.
  if (s.size() > 2 && is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '/') {
    std::string_view tail = s.substr(3);
    if (tail.starts_with("Program Files/Git/")) return true;
    std::string lower(tail);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* fragment : {"kro-", "/zam:", "/claude"})
      if (lower.find(fragment) != std::string::npos) return true;
  }
  // These prefixes are compared with case kept and need no drive letter.
  for (const char* prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
    if (s.starts_with(prefix)) return true;
  return false;
}

std::optional<fs::path> store_path(std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return std::nullopt;
  return common::vellery::pulse_dir() / (std::string(self_id) + ".json");
}

LoadedStore load_with_mtime(const fs::path& store) {
  LoadedStore out;
  std::error_code ec;
  // Any filesystem error in the exists check makes it false, so the store is treated as absent and
  // the list is empty.
  if (!fs::exists(store, ec)) return out;
  auto mtime = fs::last_write_time(store, ec);
  // The modification time is recorded even when the content later turns out unreadable or
  // malformed.
  if (!ec) out.mtime = mtime;
  auto text = read_utf8(read_file(store));
  if (!text) return out;
  // Parsing without exceptions: malformed text yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return out;
  for (const auto& el : doc) {
    if (!el.is_object()) continue;
    auto epoch = el.find("epoch");
    auto message = el.find("message");
    if (epoch == el.end() || message == el.end() || !message->is_string()) continue;
    // Integers beyond the signed range arrive as unsigned; decimals and
    // exponents arrive as floats. Neither is an epoch.
    if (epoch->is_number_unsigned()) {
      // Unsigned values within the signed range are accepted and read back as int64. Larger ones
      // are skipped.
      if (epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    } else if (!epoch->is_number_integer()) {
      continue;
    }
    out.entries.push_back(AlarmEntry{epoch->get<std::int64_t>(), message->get<std::string>()});
  }
  return out;
}

std::expected<void, std::string> write_back(const fs::path& store, const std::vector<AlarmEntry>& entries) {
  if (auto r = common::vellery::atomic_write_string(store, render(entries)); !r) return r;
  // A sync failure does not change the result, and the write is already reported as done.
  platform::file_sync::sync_best_effort(store);
  return {};
}

std::expected<void, std::string> append_entry(const fs::path& store, const AlarmEntry& entry) {
  // `lock` stays in scope until return, so the load, the push and the write all run while it is
  // held.
  auto lock = platform::lock::FileLock::acquire(lock_path(store));
  if (!lock) return std::unexpected(lock.error());
  auto entries = load_with_mtime(store).entries;
  entries.push_back(entry);
  return write_back(store, entries);
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  // Strictly after now: an entry due at exactly now counts as due, not as the next pulse.
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const auto& e : entries)
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  return next;
}

std::string format_local_rfc3339(std::int64_t epoch) {
  auto f = platform::local_time::at(epoch);
  if (!f) return std::to_string(epoch);
  // A negative year keeps its sign before the zero padding: -5 becomes "-0005".
  std::string year = f->year < 0 ? "-" + pad(-f->year, 4) : pad(f->year, 4);
  long offset = f->utc_offset;
  char sign = offset < 0 ? '-' : '+';
  // Example: an offset of -19800 gives sign '-', 19800/3600 = 5 hours and 19800%3600/60 = 30
  // minutes, so "-05:30".
  long abs_offset = offset < 0 ? -offset : offset;
  return year + "-" + pad(f->month, 2) + "-" + pad(f->day, 2) + "T" + pad(f->hour, 2) + ":" + pad(f->minute, 2) +
         ":" + pad(f->second, 2) + sign + pad(abs_offset / 3600, 2) + ":" + pad(abs_offset % 3600 / 60, 2);
}

bool fire_alarm_entry(const AlarmEntry& entry, std::string_view self_id) {
  const std::string fired = format_local_rfc3339(now_secs());
  const std::string target = format_local_rfc3339(entry.epoch);
  const std::string id(self_id);
  trace_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + target + " message=" + entry.message);
  const std::string body = "TIMED PULSE (target=" + target + "; fired=" + fired + "): " + entry.message;
  const fs::path base = common::vellery::vellery_dir();
  try {
    // The Self is both sender and recipient. A failure result and any exception both count as not
    // queued, so the entry is kept.
    auto queued = common::spool::spool_message(self_id, self_id, body, base);
    if (queued) {
      trace_line("[FIRE] spooled to " + id);
      return true;
    }
    put_line(stderr, "[FIRE-ERROR] spool write failed for " + id + ": " + queued.error());
  } catch (const std::exception& e) {
    put_line(stderr, "[FIRE-PANIC] " + id + ": " + e.what());
  } catch (...) {
    put_line(stderr, "[FIRE-PANIC] " + id + ": unknown failure");
  }
  return false;
}

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id) {
  const std::int64_t now = now_secs();
  FireResult result;
  for (const auto& e : entries) {
    // An entry that is due but failed to queue falls through to `remaining` with the entries not
    // yet due, keeping its original order.
    if (e.epoch <= now && fire_alarm_entry(e, self_id)) {
      ++result.fired;
      continue;
    }
    // Not due yet, or due but not queued: it stays for the next drain.
    result.remaining.push_back(e);
  }
  return result;
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id, const fs::path& store) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  if (common::trace::enabled())
    trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now_secs()) + ", entries: " + debug_list(cache));
  FireResult result = fire_expired_inline(cache, self_id);
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(result.fired) +
             ", remaining=" + std::to_string(result.remaining.size()));
  // With nothing fired, the store and cache are left untouched and no lock is taken.
  if (result.fired == 0) return;

  // Rewrite the store from what it holds now, not from the cache alone: an
  // alarm that new-alarm added since the cache was loaded stays. Without the
  // lock (it could not be taken) the rewrite still goes ahead.
  auto lock = platform::lock::FileLock::acquire(lock_path(store));
  // Each cache entry may match at most one store entry. With two identical alarms in the cache and
  // three in the store, the third one survives as new.
  const std::vector<AlarmEntry>& known = cache;
  std::vector<bool> matched(known.size(), false);
  // The cache's remaining entries come first. Store entries that match a cache entry are dropped,
  // because the cache already decided them: each was either fired or kept in `remaining`.
  std::vector<AlarmEntry> merged = std::move(result.remaining);
  for (auto& e : load_with_mtime(store).entries) {
    bool in_cache = false;
    for (std::size_t i = 0; i < known.size() && !in_cache; ++i) {
      if (!matched[i] && known[i] == e) matched[i] = in_cache = true;
    }
    if (!in_cache) merged.push_back(std::move(e));
  }
  // The cache becomes the merged list even when write_back fails, and that failure is ignored.
  cache = std::move(merged);
  (void)write_back(store, cache);
}

int run(std::string_view self_id, std::string_view time_spec, const std::optional<fs::path>& message_file,
        const std::vector<std::string>& message, std::FILE* in, std::FILE* out, std::FILE* err) {
  namespace exit_code = common::exit_code;
  // Checks run in order, id, then time spec, then body, then path check, and each failure ends
  // with the usage exit code before anything is stored.
  if (auto valid = common::id_validate::validate_id(self_id); !valid) {
    put_line(err, "NEW-ALARM-INVALID: " + valid.error().message());
    return exit_code::usage;
  }
  auto epoch = parse_time_spec(time_spec);
  if (!epoch) {
    put_line(err, epoch.error());
    return exit_code::usage;
  }
  auto body = resolve_body(message, message_file, in);
  if (!body) {
    put_line(err, body.error());
    return exit_code::usage;
  }
  // Only command-line words pass through the shell's path translation.
  if (!is_blank(join_words(message)) && is_msys_mangled(*body)) {
    put_line(err, "NEW-ALARM-INVALID: message '" + *body +
                      "' looks like a path made by Git Bash path translation; pass it with --message-file or on "
                      "stdin, or set MSYS_NO_PATHCONV=1");
    return exit_code::usage;
  }
  // The id already passed validate_id above, so store_path yields a path here.
  const fs::path store = *store_path(self_id);
  // The store is appended under its lock, so a drain running in the poll at the same time keeps
  // this alarm.
  if (auto saved = append_entry(store, AlarmEntry{*epoch, *body}); !saved) {
    put_line(err, "NEW-ALARM-FAILED: could not save the alarm: " + saved.error());
    return exit_code::unavailable;
  }
  // The confirmation shows the due time in local time and as the raw epoch.
  put_line(out, "Alarm set for " + std::string(self_id) + ": fires at " + format_local_rfc3339(*epoch) + " (epoch " +
                    std::to_string(*epoch) + ")");
  return exit_code::ok;
}

}  // namespace vell::new_alarm
