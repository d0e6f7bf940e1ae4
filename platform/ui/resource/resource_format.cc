/*
 * Turns dialog templates, menus, accelerator tables and version information into flat bytes and
 * back. An encoder appends its fields to a Writer in a fixed order and hands the bytes out at the
 * end. The matching decoder takes the same fields in the same order from a Reader, which counts
 * the bytes left and fails instead of passing the end. The bytes carry no tags, so a change to one
 * side needs the same change to the other. Decoders fill a local value and move it out only on
 * success, so a refusal leaves the caller's object as it was.
 */
#include "platform/ui/resource/resource_format.h"

namespace kel {
namespace {

// Bounds the recursion of ReadMenuItems, whose depth is set by the data. The outer list has depth
// 0, so lists at depths 0 to 16 are read and one at 17 is refused.
constexpr int kMaxMenuDepth = 16;

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void Text(const std::string& s) {
    // Longer texts are cut at the field's limit; kelrc refuses them before they get here.
    const size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
    // The prefix and the copy use the same n, so even a cut text leaves the next field where the
    // reader looks for it.
    U16(static_cast<uint16_t>(n));
    out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

class Reader {
 public:
  // Null data counts as empty whatever size says, so the first read fails and p_ is not followed.
  Reader(const uint8_t* data, size_t size) : p_(data), left_(data ? size : 0) {}
  bool U8(uint8_t* v) {
    if (left_ < 1) return false;
    *v = *p_++;
    --left_;
    return true;
  }
  bool U16(uint16_t* v) {
    uint8_t lo, hi;
    // A failure at the second byte leaves the first one consumed. After a false the position may
    // lie inside a field, so callers give up at once.
    if (!U8(&lo) || !U8(&hi)) return false;
    *v = static_cast<uint16_t>(lo | (hi << 8));
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t lo, hi;
    if (!U16(&lo) || !U16(&hi)) return false;
    *v = static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
    return true;
  }
  bool I16(int16_t* v) {
    uint16_t u;
    if (!U16(&u)) return false;
    *v = static_cast<int16_t>(u);
    return true;
  }
  bool I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool Text(std::string* s) {
    uint16_t n;
    // left_ is compared after the prefix is taken: of the five bytes 03 00 61 62 63 the prefix
    // leaves 3, just enough for n = 3.
    if (!U16(&n) || left_ < n) return false;
    s->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return true;
  }
  bool AtEnd() const { return left_ == 0; }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

void WriteMenuItems(Writer& w, const std::vector<MenuItemTemplate>& items) {
  w.U16(static_cast<uint16_t>(items.size()));
  for (const auto& item : items) {
    w.U16(item.flags);
    w.U32(item.id);
    w.Text(item.text);
    // Bit 0x10 is MF_POPUP. The nested list is written for that bit alone, because the reader
    // decides by the same bit whether a count or the next item follows.
    if (item.flags & 0x10) WriteMenuItems(w, item.items);
  }
}

bool ReadMenuItems(Reader& r, int depth, std::vector<MenuItemTemplate>* items) {
  uint16_t count;
  if (depth > kMaxMenuDepth || !r.U16(&count)) return false;
  // Each item takes at least 8 bytes: a count beyond the bytes left is corrupt.
  if (count > r.left() / 8 + 1) return false;
  items->clear();
  // The smallest item is 2 + 4 + 2 bytes: flags, id and an empty text. The count test above lets
  // one item too many through, and the reads here then run short and refuse it.
  for (uint16_t i = 0; i < count; ++i) {
    MenuItemTemplate item;
    if (!r.U16(&item.flags) || !r.U32(&item.id) || !r.Text(&item.text)) return false;
    if ((item.flags & 0x10) && !ReadMenuItems(r, depth + 1, &item.items)) return false;
    items->push_back(std::move(item));
  }
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeDialog(const DialogTemplate& d) {
  Writer w;
  w.U32(d.style);
  w.U32(d.ex_style);
  w.I16(d.x);
  w.I16(d.y);
  w.I16(d.cx);
  w.I16(d.cy);
  w.U16(d.point_size);
  w.Text(d.font);
  w.Text(d.caption);
  w.Text(d.menu);
  w.Text(d.class_name);
  w.U16(static_cast<uint16_t>(d.items.size()));
  for (const auto& item : d.items) {
    w.U32(item.style);
    w.U32(item.ex_style);
    w.I16(item.x);
    w.I16(item.y);
    w.I16(item.cx);
    w.I16(item.cy);
    // The id passes through unsigned and back: -1 is stored as FF FF FF FF, and I32 gives -1
    // again.
    w.U32(static_cast<uint32_t>(item.id));
    w.Text(item.class_name);
    w.Text(item.text);
  }
  return w.Take();
}

bool DecodeDialog(const uint8_t* data, size_t size, DialogTemplate* d) {
  Reader r(data, size);
  DialogTemplate out;
  uint16_t count;
  if (!r.U32(&out.style) || !r.U32(&out.ex_style) || !r.I16(&out.x) || !r.I16(&out.y) ||
      !r.I16(&out.cx) || !r.I16(&out.cy) || !r.U16(&out.point_size) || !r.Text(&out.font) ||
      !r.Text(&out.caption) || !r.Text(&out.menu) || !r.Text(&out.class_name) || !r.U16(&count))
    return false;
  // An item takes at least 24 bytes.
  if (count > r.left() / 24) return false;
  // The 24 bytes are 4 + 4 for the styles, 8 for the rectangle, 4 for the id and 2 + 2 for two
  // empty texts. With 50 bytes left, a count of 3 is refused before an item is read.
  for (uint16_t i = 0; i < count; ++i) {
    DialogItemTemplate item;
    if (!r.U32(&item.style) || !r.U32(&item.ex_style) || !r.I16(&item.x) || !r.I16(&item.y) ||
        !r.I16(&item.cx) || !r.I16(&item.cy) || !r.I32(&item.id) || !r.Text(&item.class_name) ||
        !r.Text(&item.text))
      return false;
    out.items.push_back(std::move(item));
  }
  // Bytes after the last item mean the counts and the data disagree, so they are refused too.
  if (!r.AtEnd()) return false;
  *d = std::move(out);
  return true;
}

std::vector<uint8_t> EncodeMenu(const std::vector<MenuItemTemplate>& items) {
  Writer w;
  WriteMenuItems(w, items);
  return w.Take();
}

bool DecodeMenu(const uint8_t* data, size_t size, std::vector<MenuItemTemplate>* items) {
  Reader r(data, size);
  std::vector<MenuItemTemplate> out;
  if (!ReadMenuItems(r, 0, &out) || !r.AtEnd()) return false;
  *items = std::move(out);
  return true;
}

std::vector<uint8_t> EncodeAccelerators(const std::vector<AcceleratorEntry>& entries) {
  Writer w;
  w.U16(static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    w.U8(e.flags);
    w.U16(e.key);
    w.U16(e.command);
  }
  return w.Take();
}

bool DecodeAccelerators(const uint8_t* data, size_t size, std::vector<AcceleratorEntry>* entries) {
  Reader r(data, size);
  uint16_t count;
  // Entries have a fixed size of 1 + 2 + 2 bytes, so the length must match exactly: 3 entries need
  // 15 bytes after the count. This also rules out trailing bytes and bounds the allocation below.
  if (!r.U16(&count) || r.left() != static_cast<size_t>(count) * 5) return false;
  std::vector<AcceleratorEntry> out(count);
  for (auto& e : out)
    if (!r.U8(&e.flags) || !r.U16(&e.key) || !r.U16(&e.command)) return false;
  *entries = std::move(out);
  return true;
}

std::vector<uint8_t> EncodeVersion(const VersionInfo& v) {
  Writer w;
  w.U32(v.file_version_ms);
  w.U32(v.file_version_ls);
  w.U32(v.product_version_ms);
  w.U32(v.product_version_ls);
  w.U32(v.file_flags);
  w.U32(v.file_os);
  w.U32(v.file_type);
  w.U16(v.language);
  w.U16(v.code_page);
  w.U16(static_cast<uint16_t>(v.strings.size()));
  for (const auto& [key, value] : v.strings) {
    w.Text(key);
    w.Text(value);
  }
  return w.Take();
}

bool DecodeVersion(const uint8_t* data, size_t size, VersionInfo* v) {
  Reader r(data, size);
  VersionInfo out;
  uint16_t count;
  if (!r.U32(&out.file_version_ms) || !r.U32(&out.file_version_ls) ||
      !r.U32(&out.product_version_ms) || !r.U32(&out.product_version_ls) ||
      !r.U32(&out.file_flags) || !r.U32(&out.file_os) || !r.U32(&out.file_type) ||
      !r.U16(&out.language) || !r.U16(&out.code_page) || !r.U16(&count))
    return false;
  // A string takes at least 4 bytes, the prefixes of an empty key and an empty value.
  if (count > r.left() / 4) return false;
  out.strings.clear();
  for (uint16_t i = 0; i < count; ++i) {
    std::string key, value;
    if (!r.Text(&key) || !r.Text(&value)) return false;
    out.strings.emplace_back(std::move(key), std::move(value));
  }
  if (!r.AtEnd()) return false;
  *v = std::move(out);
  return true;
}

}  // namespace kel
