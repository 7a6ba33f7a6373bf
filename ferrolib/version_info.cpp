/*
 * Finds the first version resource in a PE32 or PE32+ image, reads it the way VerQueryValue does
 * and joins its fields into 0xFE-separated text. Image reads the DOS header, the PE header and the
 * section table once. It maps RVAs to file offsets through locate and walks the three resource
 * directory levels to copy out the version block. VersionBlock parses that block's nested nodes of
 * length, key, value and children to answer path queries for the fixed version, the first
 * translation and UTF-8 texts. version_info_from turns those answers into a VersionInfo,
 * version_text joins it, and copy_cut fits the text into the caller's buffer.
 */
#include "ferrolib/version_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ferrolib/language_names.h"

namespace ferrolib {
namespace {

// Caps the bytes version_resource copies, so a data entry that claims a size near 4 GiB allocates
// at most this much.
constexpr std::size_t kMaxBlock = 0xFFFF;  // a VS_VERSIONINFO's wLength is 16 bits
constexpr std::uint32_t kRtVersion = 16;
// In a directory entry's name field it marks a named entry; in its offset field it marks a
// subdirectory rather than a data entry.
constexpr std::uint32_t kHighBit = 0x80000000u;

// Rounds up to a multiple of 4, the alignment of every part of a version node after its key: 13
// gives 16, and 16 stays 16.
std::size_t align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A section header's VirtualAddress, SizeOfRawData and PointerToRawData, from its bytes 12, 16 and
// 20; the virtual size is not kept, so only raw data maps RVAs.
struct Section {
  std::uint32_t va, raw_size, raw_ptr;
};

// locate, directory and version_resource rely on load_headers having returned true: before that
// there are no sections and the resource RVA is 0.
class Image {
 public:
  explicit Image(const ByteSource& f) : f_(f) {}

  // Checks the MZ and PE signatures and picks the data directory layout by the optional header's
  // magic. It keeps the resource RVA, SizeOfHeaders and the section table, and returns false at
  // the first failed check or the first read outside the file.
  bool load_headers() {
    std::uint8_t dos[64];
    if (!f_.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    // A value of e_lfanew past the file simply makes the next read fail.
    std::uint64_t pe = le32(dos + 0x3C);
    std::uint8_t head[24];  // signature + COFF file header
    if (!f_.read(pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return false;
    // NumberOfSections and SizeOfOptionalHeader sit at bytes 2 and 16 of the COFF header, after
    // the 4-byte signature.
    std::uint32_t sections = le16(head + 6);
    std::uint32_t optional_size = le16(head + 20);
    std::uint64_t opt = pe + 24;
    std::uint8_t magic[2];
    if (!f_.read(opt, magic, 2)) return false;
    std::uint32_t dirs_at, count_at;
    // PE32+ widens ImageBase to 8 bytes and drops BaseOfData, which puts its count and directories
    // 16 bytes later than in PE32.
    switch (le16(magic)) {
      case 0x10B:
        dirs_at = 96;
        count_at = 92;
        break;  // PE32
      case 0x20B:
        dirs_at = 112;
        count_at = 108;
        break;  // PE32+
      default:
        return false;
    }
    // The resource directory is entry 2 of 8-byte entries, so it ends at dirs_at + 24: a PE32
    // optional header shorter than 120 bytes cannot hold it.
    if (optional_size < dirs_at + 3 * 8) return false;  // no room for the resource directory
    std::uint8_t count[4], resource_dir[8], headers_size[4];
    if (!f_.read(opt + count_at, count, 4) || le32(count) < 3) return false;
    if (!f_.read(opt + dirs_at + 2 * 8, resource_dir, 8)) return false;
    if (!f_.read(opt + 60, headers_size, 4)) return false;  // SizeOfHeaders, same place in both
    rsrc_rva_ = le32(resource_dir);
    // RVA 0 means the image has no resources, and the search ends with nothing found.
    if (rsrc_rva_ == 0) return false;
    headers_size_ = le32(headers_size);

    std::uint64_t table = opt + optional_size;
    // The table must be in the file: that bounds the read, whatever the count claims.
    if (table > f_.size() || sections * 40ull > f_.size() - table) return false;
    std::vector<std::uint8_t> raw(sections * 40ull);
    if (!raw.empty() && !f_.read(table, raw.data(), raw.size())) return false;
    for (std::uint32_t i = 0; i < sections; ++i) {
      const std::uint8_t* s = raw.data() + i * 40;
      sections_.push_back({le32(s + 12), le32(s + 16), le32(s + 20)});
    }
    return true;
  }

  // The file offset of an RVA and how many bytes from there belong to the same section (or
  // the headers) and the file; nothing for an RVA the file does not hold.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> locate(std::uint64_t rva) const {
    // The first section whose raw span holds the RVA wins; comparing rva - va with raw_size avoids
    // the overflow that va + raw_size could cause.
    for (const Section& s : sections_) {
      if (rva >= s.va && rva - s.va < s.raw_size) {
        std::uint64_t off = s.raw_ptr + (rva - s.va);
        if (off >= f_.size()) return std::nullopt;
        // E.g. raw_size 0x200, an RVA 0x10 into the section and 0x100 bytes of file after off give
        // 0x100.
        std::uint64_t avail = std::min<std::uint64_t>(s.raw_size - (rva - s.va), f_.size() - off);
        return std::make_pair(off, avail);
      }
    }
    // RVAs below SizeOfHeaders map to the same file offset, bounded by both SizeOfHeaders and the
    // file size.
    if (rva < headers_size_ && rva < f_.size()) {
      return std::make_pair(rva, std::min<std::uint64_t>(headers_size_, f_.size()) - rva);
    }
    return std::nullopt;
  }

  // True only when all n bytes lie in the one span that locate reports, so a read never runs from
  // one section into the next.
  bool read_rva(std::uint64_t rva, void* out, std::size_t n) const {
    auto at = locate(rva);
    return at && at->second >= n && f_.read(at->first, out, n);
  }

  // Entries of the resource directory at `offset` (relative to the resource section), each as
  // (name field, offset field); as many as the file holds.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> directory(std::uint32_t offset) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    // Directory offsets are relative to the resource section; the 16-byte header holds the counts
    // of named and ID entries at bytes 12 and 14.
    std::uint64_t rva = static_cast<std::uint64_t>(rsrc_rva_) + offset;
    std::uint8_t head[16];
    if (!read_rva(rva, head, sizeof head)) return entries;
    // The sum is taken in 64 bits, and named and ID entries come back together, in file order.
    std::uint64_t count = static_cast<std::uint64_t>(le16(head + 12)) + le16(head + 14);
    auto at = locate(rva + 16);
    if (!at) return entries;
    // At most 2 x 65535 entries: the count fits a size_t on every platform.
    const auto n = static_cast<std::size_t>(std::min(count, at->second / 8));
    std::vector<std::uint8_t> raw(n * 8);
    if (n == 0 || !f_.read(at->first, raw.data(), raw.size())) return entries;
    for (std::size_t i = 0; i < n; ++i) {
      entries.emplace_back(le32(&raw[i * 8]), le32(&raw[i * 8 + 4]));
    }
    return entries;
  }

  std::optional<std::vector<std::uint8_t>> version_resource() const {
    // Level 1: the first entry with the numeric type 16.
    std::optional<std::uint32_t> names;
    // Only the root's entries are searched; a name field with the high bit set is a named entry
    // and never matches.
    for (auto [name, target] : directory(0)) {
      if (!(name & kHighBit) && name == kRtVersion) {
        // A type 16 entry without the subdirectory flag leaves names empty, so nothing is
        // returned.
        if (target & kHighBit) names = target & ~kHighBit;
        break;
      }
    }
    if (!names) return std::nullopt;
    // Level 2: the first resource of that type; level 3: its first language.
    auto level2 = directory(*names);
    // Each level reads one directory once and stops, so an entry pointing back at an earlier
    // directory is read and then rejected, not followed again.
    if (level2.empty() || !(level2[0].second & kHighBit)) return std::nullopt;
    auto level3 = directory(level2[0].second & ~kHighBit);
    if (level3.empty() || (level3[0].second & kHighBit)) return std::nullopt;
    std::uint8_t entry[16];  // IMAGE_RESOURCE_DATA_ENTRY: RVA, size, code page, reserved
    // The data entry's offset is section-relative like the directory offsets, but its first field
    // is a plain RVA, which is located directly below.
    if (!read_rva(static_cast<std::uint64_t>(rsrc_rva_) + level3[0].second, entry, 16)) {
      return std::nullopt;
    }
    auto at = locate(le32(entry));
    if (!at) return std::nullopt;
    // At most kMaxBlock bytes.
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>({le32(entry + 4), kMaxBlock, at->second}));
    std::vector<std::uint8_t> data(n);
    // Fewer than 6 bytes cannot hold the wLength, wValueLength and wType that parse reads first.
    if (n < 6 || !f_.read(at->first, data.data(), n)) return std::nullopt;
    return data;
  }

 private:
  // A reference: the ByteSource given to the constructor must outlive the Image.
  const ByteSource& f_;
  std::uint32_t rsrc_rva_ = 0, headers_size_ = 0;
  std::vector<Section> sections_;
};

// Encodes one code point in 1 to 4 bytes by its range, e.g. 0xE9 as 0xC3 0xA9; text passes at most
// 0x10FFFF, the largest value a surrogate pair forms.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Checking n against size - offset avoids the overflow of offset + n; a read of 0 bytes at offset
// == size succeeds without touching out.
bool MemorySource::read(std::uint64_t offset, void* out, std::size_t n) const {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  if (n) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

std::optional<std::vector<std::uint8_t>> find_version_resource(const ByteSource& file) {
  Image image(file);
  if (!image.load_headers()) return std::nullopt;
  return image.version_resource();
}

// --- VerQueryValue ------------------------------------------------------------------------------

std::uint16_t VersionBlock::u16(std::size_t at) const { return le16(data_.data() + at); }

// A wLength below 6 is rejected, so a caller that steps by length always moves forward.
std::optional<VersionBlock::Node> VersionBlock::parse(std::size_t at, std::size_t limit) const {
  // WORD wLength, WORD wValueLength, WORD wType, WCHAR szKey[], padding, value, padding, children
  if (at + 6 > limit) return std::nullopt;
  std::size_t length = u16(at);
  if (length < 6) return std::nullopt;
  Node n;
  n.start = at;
  n.length = length;
  // The end is cut to limit, while length keeps the claimed value, which find uses to step to the
  // next sibling.
  n.end = std::min(at + length, limit);
  std::size_t value_length = u16(at + 2);
  bool text = u16(at + 4) == 1;  // text values count UTF-16 units, binary ones bytes
  n.key = at + 6;
  // The key runs in UTF-16 units up to its NUL or the node's end, and key_end excludes the NUL.
  std::size_t k = n.key;
  while (k + 2 <= n.end && u16(k) != 0) k += 2;
  n.key_end = k;
  // For the root key VS_VERSION_INFO, 15 units from byte 6, the NUL is at 36, so the value starts
  // at align4(38) = 40.
  n.value = std::min(align4(std::min(k + 2, n.end)), n.end);
  // A text value of 5 units is 10 bytes; either way the value is cut to the node.
  n.value_bytes = std::min(text ? value_length * 2 : value_length, n.end - n.value);
  n.children = std::min(align4(n.value + n.value_bytes), n.end);
  return n;
}

// Matches when the key has as many units as name has bytes and each unit is ASCII and equal after
// folding A-Z; an empty name never matches, so a doubled backslash finds nothing.
bool VersionBlock::key_is(const Node& n, std::string_view name) const {
  if (name.empty() || (n.key_end - n.key) / 2 != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint16_t c = u16(n.key + 2 * i);
    auto want = static_cast<unsigned char>(name[i]);
    auto lower = [](unsigned v) { return v >= 'A' && v <= 'Z' ? v + 32 : v; };
    if (c >= 0x80 || lower(c) != lower(want)) return false;
  }
  return true;
}

std::optional<VersionBlock::Node> VersionBlock::find(std::string_view path) const {
  // The root spans the whole block; a leading backslash is dropped, so a path of one backslash
  // returns the root itself.
  std::optional<Node> node = parse(0, data_.size());
  if (!node) return std::nullopt;
  if (!path.empty() && path[0] == '\\') path.remove_prefix(1);
  while (!path.empty()) {
    std::size_t cut = path.find('\\');
    std::string_view name = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    std::optional<Node> found;
    std::size_t at = node->children;
    while (at + 6 <= node->end) {
      std::optional<Node> child = parse(at, node->end);
      if (!child) break;  // a length below 6 ends the list instead of looping on it
      if (key_is(*child, name)) {
        found = child;
        break;
      }
      // The next sibling starts at the next multiple of 4 after this one's claimed length, which
      // parse keeps at 6 or more.
      at = align4(at + child->length);
    }
    if (!found) return std::nullopt;
    node = found;
  }
  return node;
}

// dwFileVersionMS and dwFileVersionLS are bytes 8 to 15 of the root's VS_FIXEDFILEINFO value,
// hence the 16-byte minimum.
std::optional<std::pair<std::uint32_t, std::uint32_t>> VersionBlock::file_version() const {
  auto root = find("\\");
  // VS_FIXEDFILEINFO: signature, struct version, dwFileVersionMS, dwFileVersionLS, ...
  if (!root || root->value_bytes < 16) return std::nullopt;
  const std::uint8_t* v = data_.data() + root->value;
  return std::make_pair(le32(v + 8), le32(v + 12));
}

// Read little-endian, the value's first WORD, the language, lands in the low 16 bits and the code
// page in the high ones.
std::optional<std::uint32_t> VersionBlock::first_translation() const {
  auto node = find("\\VarFileInfo\\Translation");
  if (!node || node->value_bytes < 4) return std::nullopt;
  return le32(data_.data() + node->value);
}

std::optional<std::string> VersionBlock::text(std::string_view path) const {
  auto node = find(path);
  if (!node) return std::nullopt;
  // Up to the first NUL within the node, whatever wValueLength claims: that is what a caller
  // of VerQueryValue reads.
  std::string out;
  for (std::size_t at = node->value; at + 2 <= node->end; at += 2) {
    std::uint32_t c = u16(at);
    if (c == 0) break;
    // 0xD83D followed by 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && at + 4 <= node->end) {
      std::uint32_t low = u16(at + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    append_utf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);  // a lone surrogate
  }
  return out;
}

// --- The export's record and text
// -----------------------------------------------------------------

std::string translation_key(std::uint16_t language, std::uint16_t code_page) {
  char key[16];
  // %4X pads with blanks, which the next line turns to '0': 0x9 and 0x4B0 print as "   9 4B0" and
  // end as "000904B0".
  std::snprintf(key, sizeof key, "%4X%4X", language, code_page);
  std::replace(key, key + std::strlen(key), ' ', '0');
  return key;
}

std::string VersionBlock::language_name(std::uint16_t langid) const {
  return std::string(ferrolib::language_name(langid));
}

VersionInfo version_info_from_block(std::span<const std::uint8_t> block) {
  return version_info_from(VersionBlock(block));
}

VersionInfo version_info_from(const VersionQuery& vb) {
  VersionInfo info;
  if (auto v = vb.file_version()) {
    info.version_ms = v->first;
    info.version_ls = v->second;
  }
  std::string key;
  if (auto t = vb.first_translation()) {
    // E.g. 0x04E40407 gives language 0x0407, code page 0x04E4 and the key 040704E4.
    auto language = static_cast<std::uint16_t>(*t & 0xFFFF);
    key = translation_key(language, static_cast<std::uint16_t>(*t >> 16));
    info.language = vb.language_name(language);
  }
  if (key.empty()) return info;  // the paths would hold "\\": no such value
  const std::string base = "\\StringFileInfo\\" + key + "\\";
  struct Field {
    const char* name;
    std::string VersionInfo::*member;
  };
  // Pointers to members send each text into its own field; a text the block lacks leaves its field
  // empty.
  static constexpr Field kFields[] = {
      {"CompanyName", &VersionInfo::company_name},
      {"FileDescription", &VersionInfo::file_description},
      {"FileVersion", &VersionInfo::file_version},
      {"InternalName", &VersionInfo::internal_name},
      {"LegalCopyright", &VersionInfo::legal_copyright},
      {"OriginalFilename", &VersionInfo::original_filename},
      {"ProductName", &VersionInfo::product_name},
      {"ProductVersion", &VersionInfo::product_version},
  };
  for (const Field& f : kFields) {
    if (auto s = vb.text(base + f.name)) info.*f.member = *s;
  }
  return info;
}

std::optional<VersionInfo> read_version_info(const ByteSource& file) {
  auto block = find_version_resource(file);
  if (!block) return std::nullopt;
  return version_info_from_block(*block);
}

// The two fixed version numbers come last, in decimal: 0x00010002 becomes 65538.
std::string version_text(const VersionInfo& info) {
  constexpr char kSep = '\xFE';
  std::string out;
  for (const std::string* s : {&info.file_version, &info.company_name, &info.file_description,
                               &info.internal_name, &info.legal_copyright, &info.original_filename,
                               &info.product_name, &info.product_version, &info.language}) {
    out += *s;
    out += kSep;
  }
  out += std::to_string(info.version_ms);
  out += kSep;
  out += std::to_string(info.version_ls);
  out += kSep;
  return out;
}

std::uint32_t copy_cut(std::string_view text, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  // Fits only when the text is shorter than size, leaving room for the NUL: 5 bytes into a size of
  // 6 write 6.
  if (text.size() < size) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<std::uint32_t>(text.size() + 1);
  }
  if (size == 1) {
    buffer[0] = '\0';
    return 1;
  }
  // 5 bytes into a size of 5 write 3 text bytes, 0xFE and NUL, and return 5.
  std::memcpy(buffer, text.data(), size - 2);
  buffer[size - 2] = '\xFE';
  buffer[size - 1] = '\0';
  return size;
}

std::int32_t get_version_info(const ByteSource& file, char* buffer, std::uint32_t* len) {
  // Null arguments and files without a readable resource return -1 before anything is written, so
  // *len and the buffer keep their contents.
  if (buffer == nullptr || len == nullptr) return -1;
  auto info = read_version_info(file);
  if (!info) return -1;
  *len = copy_cut(version_text(*info), buffer, *len);
  return 0;
}

}  // namespace ferrolib
