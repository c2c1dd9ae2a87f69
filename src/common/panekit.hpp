// The terminal-multiplexer helper: locates its executable in the data home's
// bin folder and frames an incoming message for display in a pane.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::panekit {

inline constexpr std::string_view INCOMING_SENTINEL = "--- [INCOMING]";

// The multiplexer's file name on this platform ("panekit" here,
// "panekit.exe" on Windows).
std::string executable_name();

struct Panekit {
  std::filesystem::path exe_path;

  // A handle when the executable exists in bin_dir(); otherwise the text
  // "{name} not found at {path}".
  static std::expected<Panekit, std::string> create();
};

// "{INCOMING_SENTINEL} message from {sender} ---\n{body}"
std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace common::panekit
