/*
 * Finds the multiplexer executable in the data home's bin folder, giving an error text when it is
 * absent, and builds the sentinel-headed text shown for an incoming message.
 */
#include "common/panekit.hpp"

#include "common/utf8.hpp"
#include "common/vellery.hpp"
#include "platform/env.hpp"

namespace common::panekit {

std::string executable_name() { return platform::env::executable_file_name("panekit"); }

std::expected<Panekit, std::string> Panekit::create() {
  auto path = common::vellery::bin_dir() / executable_name();
  std::error_code ec;
  // An error from exists sets ec and counts as absent, so it also takes the not-found path.
  if (std::filesystem::exists(path, ec)) return Panekit{path};
  return std::unexpected(executable_name() + " not found at " + common::utf8::lossy(path.string()));
}

std::string frame_message(std::string_view sender, std::string_view body) {
  std::string out(INCOMING_SENTINEL);
  out += " message from ";
  out += sender;
  out += " ---\n";
  out += body;
  return out;
}

}  // namespace common::panekit
