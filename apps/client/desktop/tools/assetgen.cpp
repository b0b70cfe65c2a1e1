// Builds the embedded asset table: every file of a folder, compressed as one
// brotli stream each, under the key "/" + its path inside the folder, placed
// by a perfect hash, written as one C++ source file.
//
//   kestrin_assetgen <folder> <output.cpp> <symbol>
//
// The table is defined as `kestrin::generated::<symbol>`. A manifest of the
// files' names, sizes and modification times sits beside the output; when it
// is unchanged the output is left alone, so running the generator on every
// build costs nothing until the folder changes.

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "kestrin/runtime/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormatVersion = "kestrin-assetgen 2";

struct File {
  std::string key;
  fs::path path;
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;
};

int fail(const std::string& message) {
  std::cerr << "kestrin_assetgen: " << message << "\n";
  return 1;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return ss.str();
}

bool write_file_atomically(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.good()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

std::optional<std::string> compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<std::array<std::uint32_t, 2>> displacements;
  std::vector<std::size_t> slot_of;  // file index -> slot
};

std::optional<PerfectHash> try_build(const std::vector<File>& files, std::uint64_t seed) {
  using namespace kestrin::asset_hash;
  const std::size_t n = files.size();
  const std::size_t bucket_count = (n + 4) / 5;
  std::vector<Hashes> hashes;
  for (const auto& f : files) hashes.push_back(split(hash(f.key, seed)));
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHash ph;
  ph.key = seed;
  ph.displacements.assign(bucket_count, {0, 0});
  ph.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::size_t> slots;
        bool ok = true;
        for (std::size_t i : members) {
          const std::size_t slot = displace(hashes[i].f1, hashes[i].f2, d1, d2) % n;
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(slot);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < members.size(); ++k) {
          taken[slots[k]] = true;
          ph.slot_of[members[k]] = slots[k];
        }
        ph.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return ph;
}

void append_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kPerLine = 96;
  out += "    \"";
  std::size_t on_line = 0;
  for (unsigned char c : bytes) {
    if (on_line == kPerLine) {
      out += "\"\n    \"";
      on_line = 0;
    }
    // Three-digit octal escapes end where they end, so a following digit is
    // never swallowed.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
    ++on_line;
  }
  out += "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kestrin_assetgen <folder> <output.cpp> <symbol>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string symbol = argv[3];

  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("not a folder: " + root.string());

  std::vector<File> files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    File f;
    f.path = it->path();
    f.key = "/" + fs::relative(f.path, root, ec).generic_string();
    f.size = it->file_size(ec);
    f.mtime = static_cast<std::int64_t>(it->last_write_time(ec).time_since_epoch().count());
    files.push_back(std::move(f));
  }
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::string manifest = std::string(kFormatVersion) + "\n" + symbol + "\n" + fs::absolute(root).string() + "\n";
  for (const auto& f : files) manifest += f.key + "\t" + std::to_string(f.size) + "\t" + std::to_string(f.mtime) + "\n";
  const fs::path manifest_path = output.string() + ".manifest";
  if (fs::exists(output, ec)) {
    if (auto old = read_file(manifest_path); old && *old == manifest) return 0;
  }

  std::optional<PerfectHash> ph;
  std::uint64_t state = 0x4b657374726e2121ULL;  // fixed, so builds are reproducible
  for (int attempt = 0; attempt < 1000 && !ph; ++attempt) ph = try_build(files, splitmix64(state));
  if (!ph) return fail("no perfect hash found");

  std::string out;
  out += "// Generated by kestrin_assetgen from the user interface's build output. Do not edit.\n";
  out += "#include <array>\n#include <cstdint>\n\n#include \"kestrin/runtime/assets.hpp\"\n\nnamespace {\n\n";
  std::vector<std::size_t> file_at_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto data = read_file(files[i].path);
    if (!data) return fail("cannot read " + files[i].path.string());
    files[i].size = data->size();
    const auto packed = compress(*data);
    if (!packed) return fail("cannot compress " + files[i].path.string());
    out += "// " + files[i].key + ": " + std::to_string(data->size()) + " bytes, " + std::to_string(packed->size()) +
           " compressed\n";
    out += "constexpr char kData" + std::to_string(i) + "[] =\n";
    append_literal(out, *packed);
    out += ";\nconstexpr std::size_t kSize" + std::to_string(i) + " = " + std::to_string(packed->size()) + ";\n\n";
    file_at_slot[ph->slot_of[i]] = i;
  }

  std::string table_args;
  if (files.empty()) {
    table_args = "0, {}, {}";
  } else {
    out += "constexpr kestrin::AssetEntry kEntries[] = {\n";
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
      const std::size_t i = file_at_slot[slot];
      std::string key_literal;
      append_literal(key_literal, files[i].key);
      out += "    {" + key_literal.substr(4) + ", kData" + std::to_string(i) + ", kSize" + std::to_string(i) + ", " +
             std::to_string(files[i].size) + "},\n";
    }
    out += "};\n\nconstexpr std::array<std::uint32_t, 2> kDisplacements[] = {\n";
    for (const auto& d : ph->displacements)
      out += "    {" + std::to_string(d[0]) + "u, " + std::to_string(d[1]) + "u},\n";
    out += "};\n\n";
    table_args = std::to_string(ph->key) + "ULL, kDisplacements, kEntries";
  }
  out += "}  // namespace\n\nnamespace kestrin::generated {\nextern const AssetTable " + symbol +
         ";\nconst AssetTable " + symbol + "{" + table_args + "};\n}  // namespace kestrin::generated\n";

  if (!write_file_atomically(output, out)) return fail("cannot write " + output.string());
  if (!write_file_atomically(manifest_path, manifest)) return fail("cannot write " + manifest_path.string());
  return 0;
}
