#include "vell/poll.hpp"

namespace vell::poll {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
  std::string out(text);
  // The ampersand goes first so that the entities added after it stay as
  // they are.
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string event_body_escape(std::string_view text) {
  std::string out = event_attr_escape(text);
  replace_all(out, "\n", "<br>");
  return out;
}

bool body_is_typed_event_envelope(std::string_view text) {
  return text.starts_with("<EVENT ") && text.ends_with("</EVENT>");
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  auto open = text.find("<EVENT ");
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view key = "from=\"";
  auto at = text.find(key, open);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + key.size();
  auto end = text.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  std::string value(text.substr(start, end - start));
  // The exact inverse of the attribute rule: "&amp;" last, so that an
  // escaped "&lt;" written as "&amp;lt;" comes back as "&lt;".
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&quot;", "\"");
  replace_all(value, "&amp;", "&");
  return value;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" + event_attr_escape(path) +
         "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

std::string compose_msg_event(std::string_view from, std::string_view body) {
  return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" + event_body_escape(body) + "</EVENT>";
}

}  // namespace vell::poll
