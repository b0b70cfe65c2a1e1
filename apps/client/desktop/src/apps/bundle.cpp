#include "kestrin/apps/bundle.hpp"

#include <expat.h>
#include <png.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "kestrin/apps/discovery.hpp"
#include "support/crypto.hpp"

namespace kestrin::bundle {

namespace json = support::json;

namespace {

constexpr int kMaxDepth = 64;

// --- XML property lists --------------------------------------------------------------

struct XmlState {
  struct Frame {
    json::Value value;
    std::string pending_key;  // dictionaries: the key waiting for its value
  };
  std::vector<Frame> stack;
  std::optional<json::Value> root;
  std::string text;
  std::string error;
  XML_Parser parser = nullptr;
};

void add_value(XmlState& st, json::Value v) {
  if (st.stack.empty()) {
    if (st.root) st.error = "more than one top value";
    st.root = std::move(v);
    return;
  }
  auto& top = st.stack.back();
  if (auto* a = top.value.if_array()) {
    a->push_back(std::move(v));
  } else if (auto* o = top.value.if_object()) {
    (*o)[top.pending_key] = std::move(v);
    top.pending_key.clear();
  }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& st = *static_cast<XmlState*>(data);
  const std::string_view n(name);
  st.text.clear();
  if (n == "dict" || n == "array") {
    if (st.stack.size() >= kMaxDepth) st.error = "nested too deeply";
    st.stack.push_back({n == "dict" ? json::Value(json::Object{}) : json::Value(json::Array{}), {}});
  }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& st = *static_cast<XmlState*>(data);
  const std::string_view n(name);
  if (n == "dict" || n == "array") {
    if (st.stack.empty()) return;
    json::Value v = std::move(st.stack.back().value);
    st.stack.pop_back();
    add_value(st, std::move(v));
  } else if (n == "key") {
    if (!st.stack.empty()) st.stack.back().pending_key = st.text;
  } else if (n == "string" || n == "date") {
    add_value(st, json::Value(st.text));
  } else if (n == "integer") {
    char* end = nullptr;
    const long long i = std::strtoll(st.text.c_str(), &end, 10);
    add_value(st, json::Value(static_cast<std::int64_t>(i)));
  } else if (n == "real") {
    add_value(st, json::Value(std::strtod(st.text.c_str(), nullptr)));
  } else if (n == "true" || n == "false") {
    add_value(st, json::Value(n == "true"));
  } else if (n == "data") {
    std::string compact;
    for (char c : st.text)
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') compact += c;
    add_value(st, json::Value(json::Object{{"data", json::Value(compact)}}));
  }
  st.text.clear();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  static_cast<XmlState*>(data)->text.append(s, static_cast<std::size_t>(len));
}

std::expected<json::Value, std::string> parse_xml(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       XML_ParserFree);
  XmlState st;
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  // No entity of the document's own is expanded (no entity expansion attacks).
  st.parser = parser.get();
  XML_SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& state = *static_cast<XmlState*>(data);
    state.error = "entities are not allowed";
    XML_StopParser(state.parser, XML_FALSE);
  });
  if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_ERROR)
    return std::unexpected(st.error.empty() ? std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) : st.error);
  if (!st.error.empty()) return std::unexpected(st.error);
  if (!st.root) return std::unexpected(std::string("no value"));
  return std::move(*st.root);
}

// --- binary property lists -----------------------------------------------------------

struct Binary {
  std::string_view b;
  unsigned offset_size = 0, ref_size = 0;
  std::uint64_t count = 0, table = 0;

  std::optional<std::uint64_t> uint_at(std::uint64_t at, unsigned size) const {
    if (size == 0 || size > 8 || at > b.size() || b.size() - at < size) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  }
  std::optional<std::uint64_t> object_offset(std::uint64_t index) const {
    if (index >= count) return std::nullopt;
    return uint_at(table + index * offset_size, offset_size);
  }
  // The length of an object at `at` with marker low nibble `low`, and where its content starts.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> length(std::uint64_t at, unsigned low) const {
    if (low != 0xF) return std::pair{std::uint64_t{low}, at + 1};
    if (at + 1 >= b.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if ((marker >> 4) != 0x1) return std::nullopt;
    const unsigned size = 1u << (marker & 0xF);
    auto n = uint_at(at + 2, size);
    if (!n) return std::nullopt;
    return std::pair{*n, at + 2 + size};
  }

  std::expected<json::Value, std::string> object(std::uint64_t index, int depth) const {
    if (depth > kMaxDepth) return std::unexpected(std::string("nested too deeply"));
    auto at = object_offset(index);
    if (!at || *at >= b.size()) return std::unexpected(std::string("object outside the file"));
    const auto marker = static_cast<unsigned char>(b[*at]);
    const unsigned high = marker >> 4, low = marker & 0xF;
    switch (high) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) return json::Value(marker == 0x09);
        return json::Value();
      case 0x1: {
        auto v = uint_at(*at + 1, 1u << low);
        if (!v) return std::unexpected(std::string("integer outside the file"));
        return json::Value(static_cast<std::int64_t>(*v));
      }
      case 0x2:
      case 0x3: {
        const unsigned size = high == 0x3 ? 8 : 1u << low;
        auto v = uint_at(*at + 1, size);
        if (!v || (size != 4 && size != 8)) return std::unexpected(std::string("real outside the file"));
        if (size == 4) return json::Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*v))));
        return json::Value(std::bit_cast<double>(*v));
      }
      case 0x4:
      case 0x5:
      case 0x6: {
        auto len = length(*at, low);
        if (!len) return std::unexpected(std::string("length outside the file"));
        const std::uint64_t bytes = high == 0x6 ? len->first * 2 : len->first;
        if (len->second > b.size() || b.size() - len->second < bytes)
          return std::unexpected(std::string("data outside the file"));
        const std::string_view content = b.substr(len->second, bytes);
        if (high == 0x4) return json::Value(json::Object{{"data", json::Value(support::base64_encode(content))}});
        if (high == 0x5) return json::Value(std::string(content));
        // UTF-16 big-endian to UTF-8.
        std::string out;
        for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
          std::uint32_t c = (static_cast<unsigned char>(content[i]) << 8) | static_cast<unsigned char>(content[i + 1]);
          if (c >= 0xD800 && c < 0xDC00 && i + 3 < content.size()) {
            const std::uint32_t lo =
                (static_cast<unsigned char>(content[i + 2]) << 8) | static_cast<unsigned char>(content[i + 3]);
            if (lo >= 0xDC00 && lo < 0xE000) {
              c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
              i += 2;
            }
          }
          if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
          if (c < 0x80) out += static_cast<char>(c);
          else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
          } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
          } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
          }
        }
        return json::Value(std::move(out));
      }
      case 0xA:
      case 0xD: {
        auto len = length(*at, low);
        if (!len) return std::unexpected(std::string("length outside the file"));
        const std::uint64_t refs = high == 0xD ? len->first * 2 : len->first;
        if (refs > count * 2) return std::unexpected(std::string("too many members"));
        auto ref = [&](std::uint64_t i) { return uint_at(len->second + i * ref_size, ref_size); };
        if (high == 0xA) {
          json::Array out;
          for (std::uint64_t i = 0; i < len->first; ++i) {
            auto r = ref(i);
            if (!r) return std::unexpected(std::string("reference outside the file"));
            auto v = object(*r, depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
          }
          return json::Value(std::move(out));
        }
        json::Object out;
        for (std::uint64_t i = 0; i < len->first; ++i) {
          auto k = ref(i);
          auto r = ref(len->first + i);
          if (!k || !r) return std::unexpected(std::string("reference outside the file"));
          auto key = object(*k, depth + 1);
          if (!key) return key;
          if (!key->is_string()) return std::unexpected(std::string("a dictionary key is not a string"));
          auto v = object(*r, depth + 1);
          if (!v) return v;
          out[*key->if_string()] = std::move(*v);
        }
        return json::Value(std::move(out));
      }
      default: return std::unexpected(std::string("unknown object kind"));
    }
  }
};

std::expected<json::Value, std::string> parse_binary(std::string_view bytes) {
  if (bytes.size() < 8 + 32) return std::unexpected(std::string("too short"));
  Binary bin;
  bin.b = bytes;
  const std::uint64_t trailer = bytes.size() - 32;
  bin.offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
  bin.ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
  bin.count = *bin.uint_at(trailer + 8, 8);
  const std::uint64_t top = *bin.uint_at(trailer + 16, 8);
  bin.table = *bin.uint_at(trailer + 24, 8);
  if (bin.offset_size == 0 || bin.offset_size > 8 || bin.ref_size == 0 || bin.ref_size > 8 || bin.table >= trailer ||
      bin.count > (trailer - bin.table) / bin.offset_size)
    return std::unexpected(std::string("damaged trailer"));
  return bin.object(top, 0);
}

// --- icon families -------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> encode_png(std::uint32_t side, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) == 0) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr) == 0) return std::nullopt;
  out.resize(size);
  return out;
}

// The run-length ARGB form: "ARGB", then the four planes one after another.
std::optional<std::vector<std::uint8_t>> decode_argb(std::string_view data, std::uint32_t side) {
  if (!data.starts_with("ARGB")) return std::nullopt;
  data.remove_prefix(4);
  const std::size_t pixels = static_cast<std::size_t>(side) * side;
  std::vector<std::uint8_t> planes(pixels * 4);
  std::size_t out = 0, in = 0;
  while (out < planes.size()) {
    if (in >= data.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(data[in++]);
    if (b & 0x80) {
      const std::size_t run = b - 125u;
      if (in >= data.size() || out + run > planes.size()) return std::nullopt;
      std::memset(planes.data() + out, static_cast<unsigned char>(data[in++]), run);
      out += run;
    } else {
      const std::size_t n = b + 1u;
      if (data.size() - in < n || out + n > planes.size()) return std::nullopt;
      std::memcpy(planes.data() + out, data.data() + in, n);
      in += n;
      out += n;
    }
  }
  std::vector<std::uint8_t> rgba(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgba[i * 4 + 0] = planes[pixels + i];
    rgba[i * 4 + 1] = planes[pixels * 2 + i];
    rgba[i * 4 + 2] = planes[pixels * 3 + i];
    rgba[i * 4 + 3] = planes[i];
  }
  return rgba;
}

std::optional<std::vector<std::uint8_t>> decode_element(std::string_view data, std::uint32_t side) {
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (data.starts_with(kPng)) {
    // A whole bounded PNG is already the icon file.
    return checked_png(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  auto rgba = decode_argb(data, side);
  if (!rgba) return std::nullopt;  // JPEG 2000 and anything else: undecodable here
  return encode_png(side, *rgba);
}

}  // namespace

std::expected<json::Value, std::string> parse_plist(std::string_view bytes) {
  if (bytes.starts_with("bplist00")) return parse_binary(bytes);
  return parse_xml(bytes);
}

std::expected<BundleInfo, std::string> bundle_info(const json::Value& plist, std::string_view bundle_file_name) {
  if (!plist.is_object()) return std::unexpected(std::string("the property list is not a dictionary"));
  const json::Value* id = plist.find("CFBundleIdentifier");
  if (id == nullptr || !id->is_string()) return std::unexpected(std::string("no bundle identifier"));
  BundleInfo info;
  info.bundle_id = *id->if_string();
  const json::Value* name = plist.find("CFBundleDisplayName");
  if (name == nullptr) name = plist.find("CFBundleName");
  if (name != nullptr && name->is_string()) {
    info.name = *name->if_string();
  } else {
    std::string_view stem = bundle_file_name;
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
    info.name = std::string(stem);
  }
  if (const json::Value* icon = plist.find("CFBundleIconFile"); icon != nullptr && icon->is_string()) {
    const std::string& value = *icon->if_string();
    info.icon_file = value.size() >= 5 && value.ends_with(".icns") ? value : value + ".icns";
  }
  return info;
}

std::optional<std::vector<std::uint8_t>> icns_icon_png(std::string_view bytes) {
  if (bytes.size() < 8 || !bytes.starts_with("icns")) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  const std::size_t total = std::min<std::size_t>(be32(4), bytes.size());
  std::vector<std::pair<std::string_view, std::string_view>> elements;
  for (std::size_t at = 8; at + 8 <= total;) {
    const std::uint32_t len = be32(at + 4);
    if (len < 8 || len > total - at) return std::nullopt;
    elements.emplace_back(bytes.substr(at, 4), bytes.substr(at + 8, len - 8));
    at += len;
  }
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 11> kOrder = {{
      {"ic10", 1024},
      {"ic09", 512},
      {"ic14", 512},
      {"ic08", 256},
      {"ic13", 256},
      {"ic07", 128},
      {"icp6", 64},
      {"ic12", 64},
      {"icp5", 32},
      {"ic11", 32},
      {"icp4", 16},
  }};
  for (const auto& [type, side] : kOrder)
    for (const auto& [t, data] : elements)
      if (t == type)
        if (auto png = decode_element(data, side)) return png;
  return std::nullopt;
}

}  // namespace kestrin::bundle
