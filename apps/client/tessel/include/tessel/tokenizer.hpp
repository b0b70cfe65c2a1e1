// The sentence model's tokenizer, read from a tokenizer.json file: its
// normaliser, pre-tokenizer, WordPiece model and special-token
// post-processor, with the engine's padding and truncation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

struct Padding {
  std::string pad_token = "[PAD]";
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  // Parses tokenizer.json; the error names what the file holds that cannot
  // be read or is not supported.
  static std::expected<Tokenizer, std::string> from_json(std::string_view text);
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);

  // The engine's settings in place of the file's: every batch padded on the
  // right to its longest encoding, and each encoding cut to `max_length`
  // tokens (special tokens included), longest first, from the end.
  void set_engine_overrides(std::size_t max_length = 256, Padding padding = {});
  // Padding and truncation as the file declares them (both may be absent).
  void clear_overrides();

  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens = true) const;
  std::expected<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string> texts,
                                                                 bool add_special_tokens = true) const;

 private:
  Tokenizer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel
