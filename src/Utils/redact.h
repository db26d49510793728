// Masks secrets in texts that are about to be logged or shown: error texts,
// request addresses, reply bodies. Pure function, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrelvane {

// The mask written in place of every secret value.
inline constexpr std::string_view REDACTED = "***";

// `text` with each of these replaced by "***":
// - values of query/form parameters whose name is a credential
//   (access_token=..., api_key=..., ...token=, ...secret=, password=, code=, jKey=, ...);
// - the same inside a URL-encoded parameter (redirect_uri=...%3Faccess_token%3D...);
// - values of JSON or map members with such a name ("access_token": "...",
//   {'access_token': '...'}, "pin": 1234), blanks and line breaks around the colon allowed;
// - values of credential headers (Authorization:, Cookie:, X-Api-Key :, Token:, access-token:, ...),
//   up to the end of the line;
// - a Bearer token; user:password@ in a URL; the token in a Telegram "/bot<token>/" path;
// - every occurrence of a value in `known_secrets` (values shorter than 4 bytes are ignored,
//   so a tiny secret does not mask ordinary words).
// Masking a little too much is preferred to leaking: a value runs until "&", a blank,
// a quote, "#", ";", "," or the end of the text.
// Every remembered secret is masked as well.
std::string redact(std::string_view text, std::span<const std::string> known_secrets = {});

// Secrets of the live session (tokens, keys) that a peer may repeat in a text
// without any name before them: every later redact() masks them. Values
// shorter than 8 bytes are ignored (real ones are far longer).
void remember_secret(std::string_view value);

}  // namespace kestrelvane
