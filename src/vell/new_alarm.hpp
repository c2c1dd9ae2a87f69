// One-shot alarms of a Self: the alarm clock, the time specs of the
// `new-alarm` command, the alarm store pulses/{id}.json with its reader and
// writer, and the firing of due alarms into the Self's own spool as
// "TIMED PULSE" messages, which the Self's listening poll drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::new_alarm {

struct AlarmEntry {
  std::int64_t epoch = 0;  // Unix seconds at which it falls due
  std::string message;

  bool operator==(const AlarmEntry&) const = default;
};

// Whole Unix seconds of now; a clock before 1970 is a fatal stop.
std::int64_t now_secs();

// "+..." is relative to now (parse_relative_time_spec), anything else is an
// absolute time (parse_absolute_time_spec). Gives the due epoch or a
// one-line failure text. The text is taken exactly as given (not trimmed).
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);
// The text after the "+": "Nm", "Nh" or "NhMm" with signed decimal N; seconds.
std::expected<std::int64_t, std::string> parse_relative_time_spec(std::string_view rest);
// An RFC 3339 time with offset, or a local "YYYY-MM-DDTHH:MM:SS".
std::expected<std::int64_t, std::string> parse_absolute_time_spec(std::string_view spec);

// The alarm body: the words joined by blanks when they are not blank, else
// the message file, else all of `input` (standard input), trailing line
// breaks removed. Failure texts begin with "NEW-ALARM-INVALID:".
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file,
                                                     std::FILE* input = stdin);

// True when the body looks like a path that a Git Bash shell on Windows made
// out of a slash command.
bool is_msys_mangled(std::string_view body);

// pulses/{id}.json for a Self; nothing when the id fails the agent-id rule.
std::optional<std::filesystem::path> store_path(std::string_view self_id);

struct LoadedStore {
  std::vector<AlarmEntry> entries;
  std::optional<std::filesystem::file_time_type> mtime;
};

// Never fails: a missing, unreadable or malformed store is an empty list;
// elements that are not {"epoch": <int64>, "message": <string>} are skipped.
LoadedStore load_with_mtime(const std::filesystem::path& store);

// Replaces the store whole ("[]" for an empty list, else the list indented
// by two blanks) through the sibling "{name}.tmp" and a rename, so readers
// see the old or the new list. Callers that cannot act on a failure ignore it.
std::expected<void, std::string> write_back(const std::filesystem::path& store,
                                            const std::vector<AlarmEntry>& entries);

// Appends one alarm to the store while holding the store's lock, so that a
// concurrent drain or another append cannot lose it.
std::expected<void, std::string> append_entry(const std::filesystem::path& store, const AlarmEntry& entry);

// The smallest epoch strictly after now, or nothing.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

// Local "%Y-%m-%dT%H:%M:%S%:z" of a Unix time; the decimal epoch when the
// instant lies beyond what local time can represent.
std::string format_local_rfc3339(std::int64_t epoch);

// Queues "TIMED PULSE (target=..; fired=..): message" in the Self's spool,
// from the Self, and reports the outcome on standard error. True when the
// message was queued.
bool fire_alarm_entry(const AlarmEntry& entry, std::string_view self_id);

struct FireResult {
  std::vector<AlarmEntry> remaining;  // not due, or due but not queued, in order
  std::size_t fired = 0;              // due entries that were queued
};

// Fires every entry due at now (epoch <= now).
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id);

// Fires the due entries of the poll's cache. When any fired, the store is
// rewritten under its lock without the fired entries, keeping alarms that
// were added to it meanwhile, and the cache becomes that list.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& store);

// The `new-alarm` command: schedules the alarm and prints a confirmation on
// `out`, or the failure on `err`. Gives the exit code.
int run(std::string_view self_id, std::string_view time_spec, const std::optional<std::filesystem::path>& message_file,
        const std::vector<std::string>& message, std::FILE* in = stdin, std::FILE* out = stdout,
        std::FILE* err = stderr);

}  // namespace vell::new_alarm
