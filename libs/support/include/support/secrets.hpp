// Credentials in text: what must never reach a log, a trace file or the
// captured memory in the clear.
//
// `redact_credentials` replaces the credentials free text may carry: named
// keys and tokens ("api_key=…", "access_token: …", "token=…"), password
// fields, bearer tokens, JSON web tokens, cloud access key ids and tokens
// that carry a provider's prefix (GitHub, GitLab, Slack, Stripe, OpenAI and
// Anthropic style "sk-", Google API keys, npm, PyPI, Hugging Face). The
// capture router redacts captured text with it; the retrieval service's
// score trace with it.
//
// `mask_url_tokens` replaces the values of token-like keys in every query
// string of a text (`…?access_token=…&x=1`), leaving the rest of the address
// readable; every plain log line goes through it.
#pragma once

#include <string>
#include <string_view>

namespace support::secrets {

// The texts that stand in for what was removed.
struct Tokens {
  std::string_view key = "[REDACTED_KEY]";
  std::string_view aws_key = "[REDACTED_AWS_KEY]";
  std::string_view password = "[REDACTED_PASSWORD]";
};

// `text` with every credential replaced. A named key or password keeps its
// name ("access_token=[REDACTED_KEY]"), a bearer token its scheme ("Bearer
// [REDACTED_KEY]"). Text that is not valid UTF-8 comes back unchanged.
std::string redact_credentials(std::string_view text, const Tokens& tokens = {});

inline constexpr std::string_view kMaskedValue = "[REDACTED]";

// `text` with the value of every token-like query parameter (access_token,
// token, key, code, signature, password, …, matched without regard to
// letter case) after a "?", "&" or ";" replaced by "[REDACTED]". Works on
// any bytes.
std::string mask_url_tokens(std::string_view text);

}  // namespace support::secrets
