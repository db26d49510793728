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
//   (access_token=..., api_key=..., ...token=, ...secret=, ...session=, password=, code=, jKey=, ...),
//   blanks around "=" allowed; an "Authorization = ..." or "Cookie = ..." value up to the end of the line;
// - the same inside a URL-encoded parameter (redirect_uri=...%3Faccess_token%3D...);
// - values of JSON or map members with such a name ("access_token": "...",
//   {'access_token': '...'}, "pin": 1234), blanks and line breaks around the colon allowed;
// - values of credential headers (Authorization:, Cookie:, X-Api-Key :, Token:, access-token:, ...),
//   up to the end of the line;
// - a value after such a name and a blank ("userSession <value> expired") when the value can
//   only be a credential (digits or capitals in it, or long);
// - a Bearer token; user:password@ in a URL; the token in a Telegram "/bot<token>/" path, also
//   URL-encoded; a URL path segment after a segment named like a credential or that can only be
//   a token (20 or more letters and digits); a JSON Web Token anywhere;
// - a line that is one word of token characters right after a value masked above (its wrapped rest);
// - every occurrence of a value in `known_secrets` (values shorter than 4 bytes are ignored,
//   so a tiny secret does not mask ordinary words) and of every remembered secret, in any letter
//   case, across line breaks, and a part of one of at least 8 characters that starts or ends a line.
// Masking a little too much is preferred to leaking: a value runs until "&", a blank,
// a quote, "#", ";", "," or the end of the text.
// A value masked under a credential's name that is long enough not to be an ordinary word
// (10 characters with letters and digits, or 20) is remembered (remember_secret).
std::string redact(std::string_view text, std::span<const std::string> known_secrets = {});

// Secrets of the live session (tokens, keys) that a peer may repeat in a text
// without any name before them: every later redact() masks them, and so does
// the logging facade on every record. Values shorter than 8 bytes are ignored
// (real ones are far longer); the newest 64 are kept.
void remember_secret(std::string_view value);

// Only the remembered secrets of `text` masked, as redact() masks them; the
// rest is left exactly as it is. False (and `out` untouched) when there is
// nothing to mask. Cheap while nothing is remembered: the logging facade runs
// it on every record.
bool mask_remembered_secrets(std::string_view text, std::string& out);

}  // namespace kestrelvane
