// The receiving poll's text side: the EVENT envelope, the one-line form in
// which every delivery reaches an agent's session
// ("<EVENT " attributes ">" body "</EVENT>"), with its two escaping rules,
// the check for an already typed envelope, the sender read back out of an
// envelope, and the "msg" and "file_drop" builders. Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell::poll {

// "&" (first), "<", ">" and the double quote become "&amp;", "&lt;", "&gt;",
// "&quot;". Line feeds and carriage returns are left alone.
std::string event_attr_escape(std::string_view text);

// The attribute rule, then every line feed becomes "<br>", so the body never
// breaks the line; carriage returns stay.
std::string event_body_escape(std::string_view text);

// True when the text begins with "<EVENT " and ends with "</EVENT>", byte
// for byte, nothing trimmed.
bool body_is_typed_event_envelope(std::string_view text);

// The unescaped value of the first from="..." after the first "<EVENT ";
// nothing when there is none, it is empty, or it has no closing quote.
std::optional<std::string> parse_event_from_attr(std::string_view text);

// <EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

// <EVENT type="msg" from="{sender}">{body}</EVENT>; an anonymous sender
// gives an empty from.
std::string compose_msg_event(std::string_view from, std::string_view body);

}  // namespace vell::poll
