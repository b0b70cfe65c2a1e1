// Excel 97-2003 workbooks: the "Workbook" stream of a compound file, BIFF8
// records; and Excel 5/95 workbooks, the "Book" stream, BIFF5 records. The
// globals name the sheets (with where each one's records start), hold the
// shared strings (BIFF8, continued over CONTINUE records) and the cell
// formats that tell dates; each sheet's records hold its cells. BIFF5 texts
// are 8-bit, in the workbook's code page.
#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "documents/compound_file.hpp"
#include "documents/spreadsheet.hpp"

namespace pellix::documents {
namespace {

enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000a,
  kFilePass = 0x002f,
  kContinue = 0x003c,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kRString = 0x00d6,
  kMulRk = 0x00bd,
  kXf = 0x00e0,
  kSst = 0x00fc,
  kLabelSst = 0x00fd,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027e,
  kFormat = 0x041e,
  kBof = 0x0809,
};
constexpr std::uint16_t kBiff5 = 0x0500;
constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kWorksheet = 0x0010;

std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t u32(const char* p) {
  return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}
double f64(const char* p) {
  double value = 0;
  std::memcpy(&value, p, sizeof value);
  return value;
}
// The same at byte `at` of a record's bytes (whose length the caller checked).
std::uint16_t u16(std::string_view bytes, std::size_t at = 0) {
  return u16(&bytes[at]);
}
std::uint32_t u32(std::string_view bytes, std::size_t at = 0) {
  return u32(&bytes[at]);
}
double f64(std::string_view bytes, std::size_t at = 0) {
  return f64(&bytes[at]);
}

SheetError malformed(std::string message) {
  return SheetError{false, std::move(message)};
}

// 8-bit text in a Windows code page (BIFF5's strings) to UTF-8, through the C
// library's converters; a byte the code page does not map becomes U+FFFD.
class CodePage {
 public:
  CodePage() { set(1252); }
  ~CodePage() { close(); }
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  // An unknown code page reads as 1252, the one workbooks without a
  // CODEPAGE record are written in.
  void set(std::uint16_t number) {
    close();
    std::string name;
    switch (number) {
      case 367: name = "ASCII"; break;
      case 1200: name = "UTF-16LE"; break;
      case 10000:
      case 32768: name = "MACINTOSH"; break;
      default: name = fmt::format("CP{}", number); break;
    }
    converter_ = ::iconv_open("UTF-8", name.c_str());
    if (converter_ == kNone) converter_ = ::iconv_open("UTF-8", "CP1252");
  }

  [[nodiscard]] std::string decode(std::string_view bytes) const {
    std::string out;
    if (converter_ == kNone) {
      for (const char c : bytes) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
      return out;
    }
    ::iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    char buffer[1024];
    auto* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
      char* to = buffer;
      std::size_t room = sizeof buffer;
      const std::size_t rc = ::iconv(converter_, &in, &in_left, &to, &room);
      out.append(buffer, static_cast<std::size_t>(to - buffer));
      if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
      // An unmapped or cut-short sequence: one replacement, one byte on.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      ::iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  void close() {
    if (converter_ != kNone) ::iconv_close(converter_);
    converter_ = kNone;
  }
  iconv_t converter_ = kNone;
};

struct Record {
  std::uint16_t type;
  std::string_view data;
  std::size_t offset;  // of the record's header in the stream
};

// The records of the stream from `offset`, one at a time.
class Records {
 public:
  Records(std::string_view stream, std::size_t offset) : stream_(stream), at_(offset) {}
  std::optional<Record> next() {
    if (at_ > stream_.size() || stream_.size() - at_ < 4) return std::nullopt;
    const std::uint16_t type = u16(stream_.data() + at_);
    const std::uint16_t length = u16(stream_.data() + at_ + 2);
    if (stream_.size() - at_ - 4 < length) return std::nullopt;
    Record record{type, stream_.substr(at_ + 4, length), at_};
    at_ += 4u + length;
    return record;
  }
  // The next record, when it is a CONTINUE.
  std::optional<std::string_view> continuation() {
    const std::size_t saved = at_;
    auto record = next();
    if (record && record->type == kContinue) return record->data;
    at_ = saved;
    return std::nullopt;
  }

 private:
  std::string_view stream_;
  std::size_t at_;
};

// Reads across a record and its CONTINUE records. Where the characters of a
// string are cut by a record's end, the next record starts with a new option
// byte saying whether the rest is one or two bytes a character.
class Continued {
 public:
  explicit Continued(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

  std::optional<std::uint8_t> byte() {
    while (piece_ < pieces_.size() && at_ >= pieces_[piece_].size()) {
      ++piece_;
      at_ = 0;
    }
    if (piece_ >= pieces_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(pieces_[piece_][at_++]);
  }
  std::optional<std::uint32_t> number(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const auto b = byte();
      if (!b) return std::nullopt;
      value |= static_cast<std::uint32_t>(*b) << (8 * i);
    }
    return value;
  }
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (piece_ >= pieces_.size()) return false;
      const std::size_t here = std::min<std::uint64_t>(n, pieces_[piece_].size() - at_);
      at_ += here;
      n -= here;
      if (at_ >= pieces_[piece_].size() && n > 0) {
        ++piece_;
        at_ = 0;
      }
    }
    return true;
  }
  // `count` characters, one or two bytes each as `wide` says at the start.
  std::optional<std::string> characters(std::uint32_t count, bool wide) {
    std::string units;  // UTF-16LE
    units.reserve(std::size_t{count} * 2);
    while (count > 0) {
      if (piece_ < pieces_.size() && at_ >= pieces_[piece_].size()) {
        ++piece_;
        at_ = 0;
        if (piece_ >= pieces_.size() || pieces_[piece_].empty()) return std::nullopt;
        wide = (static_cast<std::uint8_t>(pieces_[piece_][at_++]) & 0x01) != 0;
      }
      if (piece_ >= pieces_.size()) return std::nullopt;
      const std::string_view piece = pieces_[piece_];
      if (wide) {
        if (piece.size() - at_ < 2) return std::nullopt;
        units.append(piece.substr(at_, 2));
        at_ += 2;
      } else {
        units += piece[at_++];
        units += '\0';
      }
      --count;
    }
    return utf16le_to_utf8(units);
  }
  // An XLUnicodeRichExtendedString (the shared strings' form) or, with
  // `rich` false, an XLUnicodeString.
  std::optional<std::string> unicode_string(bool rich) {
    const auto count = number(2);
    const auto options = count ? byte() : std::nullopt;
    if (!options) return std::nullopt;
    std::uint32_t runs = 0, extended = 0;
    if (rich && (*options & 0x08)) runs = number(2).value_or(0);
    if (rich && (*options & 0x04)) extended = number(4).value_or(0);
    auto text = characters(*count, (*options & 0x01) != 0);
    if (!text || !skip(std::uint64_t{runs} * 4) || !skip(extended)) return std::nullopt;
    return text;
  }

 private:
  std::vector<std::string_view> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
};

class XlsWorkbook final : public Workbook {
 public:
  XlsWorkbook(std::string stream, const Limits& limits, const Deadline& deadline)
      : stream_(std::move(stream)), limits_(limits), deadline_(deadline), strings_(limits) {}

  std::expected<void, SheetError> load() {
    Records records(stream_, 0);
    auto bof = records.next();
    if (!bof || bof->type != kBof || bof->data.size() < 4)
      return std::unexpected(malformed("the workbook stream does not begin with a BOF record"));
    const std::uint16_t version = u16(bof->data);
    if (version != kBiff8 && version != kBiff5)
      return std::unexpected(malformed(
          fmt::format("BIFF version 0x{:04x} is not read (only BIFF5 and BIFF8, Excel 5 and later)", version)));
    biff5_ = version == kBiff5;
    std::map<std::uint32_t, std::string> codes;
    std::vector<std::uint32_t> xf_formats;
    while (auto record = records.next()) {
      const std::string_view d = record->data;
      if (record->type == kEof) break;
      if (record->type == kFilePass) return std::unexpected(malformed(std::string(kEncryptedDocument)));
      if (record->type == kCodePage && d.size() >= 2) {
        code_page_.set(u16(d));
      } else if (record->type == kBoundSheet && d.size() >= 7) {
        std::optional<std::string> text;
        if (biff5_) {
          text = byte_string(d.substr(6), 1);
        } else {
          Continued name({d.substr(6)});
          const auto count = name.number(1);
          const auto options = count ? name.byte() : std::nullopt;
          text = options ? name.characters(*count, (*options & 0x01) != 0) : std::nullopt;
        }
        sheets_.push_back({u32(d), static_cast<std::uint8_t>(d[5])});
        names_.push_back(text.value_or(""));
      } else if (record->type == kXf && d.size() >= 4) {
        xf_formats.push_back(u16(d, 2));
      } else if (record->type == kFormat && d.size() >= 2) {
        if (biff5_) {
          if (auto text = byte_string(d.substr(2), 1)) codes[u16(d)] = std::move(*text);
        } else {
          Continued code({d.substr(2)});
          if (auto text = code.unicode_string(false)) codes[u16(d)] = std::move(*text);
        }
      } else if (record->type == kSst && d.size() >= 8 && !biff5_) {
        std::vector<std::string_view> pieces{d.substr(8)};
        while (auto more = records.continuation()) pieces.push_back(*more);
        Continued sst(std::move(pieces));
        for (std::uint32_t i = 0, unique = u32(d, 4); i < unique; ++i) {
          auto text = sst.unicode_string(true);
          if (!text) break;
          if (auto ok = strings_.add(*text); !ok) return ok;
        }
      }
      if (deadline_.expired()) return std::unexpected(SheetError{true, deadline_.message()});
    }
    formats_ = cell_date_formats(xf_formats, codes);
    return {};
  }

  [[nodiscard]] const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<void, SheetError> read_sheet(std::size_t index, SheetCells& cells) override {
    Records records(stream_, sheets_.at(index).offset);
    auto bof = records.next();
    if (!bof || bof->type != kBof || bof->data.size() < 4)
      return std::unexpected(malformed("the sheet does not begin with a BOF record"));
    // Chart and macro sheets hold no cells.
    if (u16(bof->data, 2) != kWorksheet) return {};
    int depth = 1;
    // A formula whose string result is in the STRING record that follows.
    bool string_pending = false;
    std::uint16_t pending_row = 0, pending_column = 0;
    std::uint32_t count = 0;
    while (auto record = records.next()) {
      if ((++count & 0xfff) == 0 && deadline_.expired()) return std::unexpected(SheetError{true, deadline_.message()});
      // An embedded chart's records sit between a BOF and its EOF.
      if (record->type == kBof) ++depth;
      if (record->type == kEof && --depth == 0) return {};
      if (depth != 1) continue;
      const std::string_view d = record->data;
      auto add = [&](std::uint16_t row, std::uint16_t column, const Cell& cell) {
        return cells.add(row, column, cell);
      };
      auto number = [&](std::uint16_t xf, double value) { return number_cell(formats_, xf, value); };
      std::expected<void, SheetError> added;
      switch (record->type) {
        case kLabelSst:
          if (d.size() >= 10)
            if (const auto text = strings_.at(u32(d, 6))) added = add(u16(d), u16(d, 2), std::string(*text));
          break;
        case kLabel:
        case kRString:  // a label with formatting runs after its text
          if (d.size() >= 6) {
            if (auto text = label_text(d.substr(6))) added = add(u16(d), u16(d, 2), std::move(*text));
          }
          break;
        case kNumber:
          if (d.size() >= 14) added = add(u16(d), u16(d, 2), number(u16(d, 4), f64(d, 6)));
          break;
        case kRk:
          if (d.size() >= 10) added = add(u16(d), u16(d, 2), number(u16(d, 4), rk_number(u32(d, 6))));
          break;
        case kMulRk:
          if (d.size() >= 6) {
            const std::uint16_t row = u16(d);
            const std::uint16_t first = u16(d, 2);
            for (std::size_t i = 0; 4 + i * 6 + 6 <= d.size() - 2 && added; ++i) {
              const char* p = d.data() + 4 + i * 6;
              added = add(row, static_cast<std::uint16_t>(first + i), number(u16(p), rk_number(u32(p + 2))));
            }
          }
          break;
        case kBoolErr:
          if (d.size() >= 8) {
            const auto value = static_cast<std::uint8_t>(d[6]);
            if (d[7] == 0) added = add(u16(d), u16(d, 2), value != 0);
            else if (const auto kind = binary_error(value)) added = add(u16(d), u16(d, 2), CellError{*kind});
          }
          break;
        case kFormula:
          if (d.size() >= 14) {
            const std::uint16_t row = u16(d), column = u16(d, 2);
            const char* v = d.data() + 6;
            if (static_cast<unsigned char>(v[6]) == 0xff && static_cast<unsigned char>(v[7]) == 0xff) {
              switch (static_cast<std::uint8_t>(v[0])) {
                case 0:
                  string_pending = true;
                  pending_row = row;
                  pending_column = column;
                  break;
                case 1: added = add(row, column, v[2] != 0); break;
                case 2:
                  if (const auto kind = binary_error(static_cast<std::uint8_t>(v[2])))
                    added = add(row, column, CellError{*kind});
                  break;
                case 3: added = add(row, column, std::string()); break;
                default: break;
              }
            } else {
              added = add(row, column, number(u16(d, 4), f64(v)));
            }
          }
          break;
        case kString:
          if (string_pending) {
            std::vector<std::string_view> pieces{d};
            while (auto more = records.continuation()) pieces.push_back(*more);
            std::optional<std::string> text;
            if (biff5_) {
              std::string joined;
              for (const auto piece : pieces) joined += piece;
              text = byte_string(joined, 2);
            } else {
              text = Continued(std::move(pieces)).unicode_string(false);
            }
            if (text) added = add(pending_row, pending_column, std::move(*text));
            string_pending = false;
          }
          break;
        default: break;
      }
      if (!added) return added;
    }
    return std::unexpected(malformed("the sheet's records end before its EOF record"));
  }

 private:
  struct Sheet {
    std::uint32_t offset;
    std::uint8_t kind;
  };

  // A BIFF5 string: its length in `length_bytes` bytes, then its 8-bit
  // characters in the workbook's code page.
  [[nodiscard]] std::optional<std::string> byte_string(std::string_view data, int length_bytes) const {
    if (data.size() < static_cast<std::size_t>(length_bytes)) return std::nullopt;
    const std::size_t count = length_bytes == 1 ? static_cast<unsigned char>(data[0]) : u16(data);
    data.remove_prefix(static_cast<std::size_t>(length_bytes));
    if (data.size() < count) return std::nullopt;
    return code_page_.decode(data.substr(0, count));
  }
  // The text of a LABEL record after its row, column and format.
  [[nodiscard]] std::optional<std::string> label_text(std::string_view data) const {
    if (biff5_) return byte_string(data, 2);
    return Continued({data}).unicode_string(false);
  }

  std::string stream_;
  bool biff5_ = false;
  CodePage code_page_;
  const Limits& limits_;
  const Deadline& deadline_;
  std::vector<std::string> names_;
  std::vector<Sheet> sheets_;
  StringTable strings_;
  std::vector<DateFormat> formats_;
};

}  // namespace

std::expected<std::unique_ptr<Workbook>, SheetError> open_xls(const std::string& path, const Limits& limits,
                                                              const Deadline& deadline) {
  auto file = CompoundFile::open_file(path, limits, deadline);
  if (!file) return std::unexpected(SheetError{file.error().limit, file.error().message});
  // Excel 97 and later write "Workbook"; Excel 5 and 95, "Book".
  const char* name = file->has_stream("Workbook") ? "Workbook" : file->has_stream("Book") ? "Book" : nullptr;
  if (name == nullptr) return std::unexpected(malformed("the compound file holds no workbook stream"));
  auto stream = file->read_stream(name);
  if (!stream) return std::unexpected(SheetError{stream.error().limit, stream.error().message});
  auto book = std::make_unique<XlsWorkbook>(std::move(*stream), limits, deadline);
  if (auto ok = book->load(); !ok) return std::unexpected(ok.error());
  return book;
}

}  // namespace pellix::documents
