// B-link trees of index members (and of a variable-length file's free-space index).
//
// Nodes are read from the file at every visit and every changed node is written at once, in one
// write. What a node read from the file says is checked before use (its member, counts, bytes in
// use, leaf flag, links within the file, key order); a node that fails answers a state and
// changes nothing more.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "corelib/db/ct_engine.h"
#include "corelib/db/ct_internal.h"
#include "corelib/db/ct_tree.h"

namespace corelib {
namespace ct_internal {
namespace {

constexpr int kMaxDepth = 9;
constexpr int kPrevRestarts = 10;

int Compare(uint8_t key_type, const uint8_t* a, const uint8_t* b, int length) {
  if (key_type == 0) {
    for (int i = 0; i < length; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -(i + 1) : i + 1;
    }
    return 0;
  }
  for (int i = length - 1; i >= 0; --i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return 0;
}

uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetBig32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

}  // namespace

void PutBig32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A tree's shape from its member header.
struct Tree {
  int32_t member;       // file number of the member
  IsamFile* owner;      // the file that holds the nodes
  const CtHeader* header;
  int length;           // key length
  bool duplicates;
  uint8_t key_type;
  uint16_t node_size;
  uint32_t first_node;  // nodes lie at or above this offset
};

struct Node {
  uint32_t position = 0;
  uint32_t right = 0;
  uint32_t left = 0;
  int count = 0;
  int bytes = 0;
  bool leaf = false;
  int entry_length = 0;
  int byte_limit = 0;
  bool format0 = false;  // leaf with duplicates: the key alone
  // Room for one entry more than a node holds: an insert enters before the split.
  std::vector<uint8_t> area;
  std::vector<uint8_t> high;  // a leaf's high key

  uint8_t* Entry(int i) { return area.data() + (i - 1) * entry_length; }
  uint8_t* Key(int i) { return format0 ? Entry(i) : Entry(i) + 4; }
  uint32_t Pointer(int i, int length) {
    return format0 ? GetBig32(Entry(i) + length - 4) : Get32(Entry(i));
  }
};

namespace {

void Shape(const Tree& t, bool leaf, Node* n) {
  n->leaf = leaf;
  n->format0 = leaf && t.duplicates;
  n->entry_length = n->format0 ? t.length : t.length + 4;
  n->byte_limit = leaf ? t.header->leaf_limit : t.header->internal_limit;
  n->area.assign(t.node_size - kCtNodeHeaderSize + t.length + 4, 0);
  n->high.assign(leaf ? t.length : 0, 0);
}

bool LinkInFile(const Tree& t, uint32_t link) {
  return link == 0 || (link >= t.first_node &&
                       uint64_t{link} + t.node_size - 1 <= t.owner->header.logical_end);
}

}  // namespace

int16_t ReadNode(const Tree& t, uint32_t position, Node* n) {
  if (position == 0) return 237;
  if (!LinkInFile(t, position)) return 214;
  std::vector<uint8_t> image(t.node_size);
  if (int16_t state = ReadAt(t.owner->fd, position, image.data(), t.node_size)) return state;
  const int member_byte = image[13];
  if (member_byte != t.header->member_number) return 231;
  if (image[12] > 1) return 214;
  Shape(t, image[12] == 1, n);
  n->position = position;
  n->right = Get32(image.data());
  n->left = Get32(image.data() + 4);
  n->count = static_cast<int16_t>(image[8] | image[9] << 8);
  n->bytes = image[10] | image[11] << 8;
  const int max_bytes = n->leaf ? n->byte_limit : t.node_size - static_cast<int>(kCtNodeHeaderSize);
  if (n->count < 0) return 211;
  if (n->bytes != n->count * n->entry_length || n->bytes > max_bytes) return 214;
  if (!LinkInFile(t, n->right) || !LinkInFile(t, n->left) || n->right == position) return 214;
  std::memcpy(n->area.data(), image.data() + kCtNodeHeaderSize, n->bytes);
  if (n->leaf) {
    if (kCtNodeHeaderSize + n->byte_limit + t.length > t.node_size) return 214;
    std::memcpy(n->high.data(), image.data() + kCtNodeHeaderSize + n->byte_limit, t.length);
  }
  for (int i = 2; i <= n->count; ++i) {
    if (Compare(t.key_type, n->Key(i - 1), n->Key(i), t.length) > 0) return 214;
  }
  return 0;
}

int16_t WriteNode(const Tree& t, Node* n) {
  if (n->count < 0) CT_Fatal(216);
  std::vector<uint8_t> image(t.node_size, 0);
  Put32(image.data(), n->right);
  Put32(image.data() + 4, n->leaf ? n->left : 0);
  n->bytes = n->count * n->entry_length;
  image[8] = static_cast<uint8_t>(n->count);
  image[9] = static_cast<uint8_t>(n->count >> 8);
  image[10] = static_cast<uint8_t>(n->bytes);
  image[11] = static_cast<uint8_t>(n->bytes >> 8);
  image[12] = n->leaf ? 1 : 0;
  image[13] = static_cast<uint8_t>(t.header->member_number);
  std::memcpy(image.data() + kCtNodeHeaderSize, n->area.data(), n->bytes);
  if (n->leaf) std::memcpy(image.data() + kCtNodeHeaderSize + n->byte_limit, n->high.data(), t.length);
  return WriteAt(t.owner->fd, n->position, image.data(), t.node_size);
}

// A new, empty node of the tree's file: a node of an index file, or a node slot of a
// variable-length file. The headers are written; `root_exists` answers a root another insert made.
int16_t NewNode(Tree* t, bool leaf, bool want_root, Node* n, bool* root_exists) {
  const int32_t owner_number = static_cast<int32_t>(t->owner - E().files.data());
  if (int16_t state = ReadHeaders(owner_number)) return state;
  if (want_root && t->header->root != 0) {
    *root_exists = true;
    return 0;
  }
  const bool variable = t->owner->header.kind == kCtVariableData;
  uint32_t at = Grow(t->owner, static_cast<uint16_t>(t->node_size + (variable ? 6 : 0)));
  if (at == 0) return CT_State != 0 ? CT_State : 39;
  if (variable) {
    const uint8_t slot[6] = {0xFB, 0xFB, static_cast<uint8_t>(t->node_size),
                             static_cast<uint8_t>(t->node_size >> 8),
                             static_cast<uint8_t>(t->node_size),
                             static_cast<uint8_t>(t->node_size >> 8)};
    if (int16_t state = WriteAt(t->owner->fd, at, slot, 6)) return state;
    at += 6;
  }
  if (int16_t state = WriteHeaders(owner_number)) return state;
  Shape(*t, leaf, n);
  n->position = at;
  return 0;
}

namespace {

enum class Mode { kLocate, kSearch, kExact };
enum class Answer { kIndex, kRight, kBeyond, kNotFound };

struct Found {
  Answer answer;
  int index;
  int comparison;
};

// One node, as the descent and the leaf level search it.
int16_t SearchNode(const Tree& t, Node* n, const uint8_t* key, Mode mode, Found* out) {
  const int length = t.length;
  if (n->leaf) {
    if (Compare(t.key_type, key, n->high.data(), length) > 0 && n->right != 0) {
      *out = {Answer::kRight, 0, 1};
      return 0;
    }
    if (mode == Mode::kSearch && n->count == 0 && n->right != 0) {
      *out = {Answer::kRight, 0, 1};
      return 0;
    }
  } else if (n->count > 0 && Compare(t.key_type, key, n->Key(n->count), length) > 0 && n->right != 0) {
    *out = {Answer::kRight, 0, 1};
    return 0;
  }
  if (n->count == 0) {
    *out = {Answer::kBeyond, 0, 1};
    return 0;
  }
  int lo = 1, hi = n->count;
  while (hi - lo + 1 > 3) {
    const int mid = lo + (hi - lo + 1) / 2;
    const int c = Compare(t.key_type, key, n->Key(mid), length);
    if (c == 0) {
      *out = {Answer::kIndex, mid, 0};
      return 0;
    }
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
    if (lo > hi) return 207;
  }
  for (int i = lo; i <= hi; ++i) {
    const int c = Compare(t.key_type, key, n->Key(i), length);
    if (c <= 0) {
      *out = {mode == Mode::kExact && c < 0 ? Answer::kNotFound : Answer::kIndex, i, c};
      return 0;
    }
  }
  if (mode == Mode::kSearch && n->right != 0) {
    *out = {Answer::kRight, 0, 1};
    return 0;
  }
  *out = {Answer::kBeyond, n->count + 1, 1};
  return 0;
}

// Nodes any walk may visit on one level: more would mean a cycle of links in a damaged file.
uint32_t VisitLimit(const Tree& t) { return t.owner->header.logical_end / t.node_size + 2; }

// Descends in locate mode to the leaf level; `path` receives the internal nodes passed.
int16_t Descend(const Tree& t, const uint8_t* key, Node* leaf, std::vector<uint32_t>* path,
                int16_t beyond_state, int16_t no_leaf_state) {
  uint32_t at = t.header->root;
  uint32_t visits = 0;
  for (int depth = 0;; ) {
    if (++visits > VisitLimit(t) * (kMaxDepth + 1)) return no_leaf_state;
    if (int16_t state = ReadNode(t, at, leaf)) return state;
    if (leaf->leaf) return 0;
    Found found;
    if (int16_t state = SearchNode(t, leaf, key, Mode::kLocate, &found)) return state;
    if (found.answer == Answer::kRight) {
      at = leaf->right;
      continue;
    }
    if (found.answer != Answer::kIndex) return beyond_state;
    if (path != nullptr) path->push_back(leaf->position);
    if (++depth > kMaxDepth) return no_leaf_state;
    at = leaf->Pointer(found.index, t.length);
    if (at == 0) return 237;
  }
}

// Moves right on the leaf level while the key lies above the high key; then searches the leaf.
int16_t SearchLeaves(const Tree& t, const uint8_t* key, Mode mode, Node* leaf, Found* found) {
  for (uint32_t visits = 0;; ++visits) {
    if (visits > VisitLimit(t)) return 214;
    if (int16_t state = SearchNode(t, leaf, key, mode, found)) return state;
    if (found->answer != Answer::kRight) return 0;
    if (int16_t state = ReadNode(t, leaf->right, leaf)) return state;
    if (!leaf->leaf) return 215;
  }
}

}  // namespace

int16_t MakeTree(int32_t member, Tree* t) {
  IsamFile* owner = Reach(member);
  if (owner == nullptr) return CT_State;
  IsamFile& m = E().files[member];
  if (m.header.kind == kCtFixedData) return 48;
  if (m.header.kind == kCtVariableData && m.header.member_number != 0) return 48;
  if (int16_t state = ReadHeaders(static_cast<int32_t>(owner - E().files.data()))) return state;
  t->member = member;
  t->owner = owner;
  t->header = &m.header;
  t->length = m.header.key_length;
  t->duplicates = m.header.duplicates != 0;
  t->key_type = m.header.key_type;
  t->node_size = owner->header.node_size;
  t->first_node = owner->header.kind == kCtIndex
                      ? CtIndexHeaderArea(owner->header.members, owner->header.node_size)
                      : owner->header.node_size + 6u;
  if (t->length <= 0 || t->length > kCtMaxKeyLength + 4 || t->node_size == 0) return 214;
  return 0;
}

namespace {

void SetCursor(int32_t member, uint32_t node, int index) {
  E().files[member].cursor_node = node;
  E().files[member].cursor_index = static_cast<int16_t>(index);
}

uint32_t Deliver(const Tree& t, Node* leaf, int index, uint8_t* result) {
  SetCursor(t.member, leaf->position, index);
  if (result != nullptr) std::memcpy(result, leaf->Key(index), t.length);
  return leaf->Pointer(index, t.length);
}

uint32_t Nothing(uint8_t* result, int16_t state) {
  if (result != nullptr) result[0] = 0;
  if (state != 0) Fail(state);
  return 0;
}

// Searches the leaf level; with an index found the entry is delivered.
uint32_t TreeSearch(int16_t member, const uint8_t* key, Mode mode, uint8_t* result) {
  CT_State = 0;
  Tree t;
  if (int16_t state = MakeTree(member, &t)) return Nothing(result, state);
  SetCursor(member, 0, 0);
  if (t.header->root == 0) return Nothing(result, 0);
  Node leaf;
  if (int16_t state = Descend(t, key, &leaf, nullptr, 214, 215)) return Nothing(result, state);
  Found found;
  if (int16_t state = SearchLeaves(t, key, mode, &leaf, &found)) return Nothing(result, state);
  if (found.answer == Answer::kIndex) return Deliver(t, &leaf, found.index, result);
  if (mode == Mode::kExact) SetCursor(member, leaf.position, found.index);
  return Nothing(result, 0);
}

}  // namespace

namespace {

// The leaf under a member's cursor: 0 and *none when the cursor is empty, else the state.
int16_t CursorLeaf(int16_t member, Tree* t, Node* leaf, bool* none) {
  *none = false;
  if (int16_t state = MakeTree(member, t)) return state;
  const IsamFile& m = E().files[member];
  if (m.cursor_node == 0) {
    *none = true;
    return 0;
  }
  if (int16_t state = ReadNode(*t, m.cursor_node, leaf)) return state;
  return leaf->leaf ? 0 : 215;
}

}  // namespace

uint32_t NextKeyOf(int16_t member, uint8_t* result) {
  Tree t;
  Node leaf;
  bool none = false;
  if (int16_t state = CursorLeaf(member, &t, &leaf, &none)) return Nothing(result, state);
  if (none) return Nothing(result, 0);
  const IsamFile& m = E().files[member];
  if (m.cursor_index < leaf.count) return Deliver(t, &leaf, m.cursor_index + 1, result);
  for (uint32_t visits = 0; leaf.right != 0; ++visits) {
    if (visits > VisitLimit(t)) return Nothing(result, 214);
    if (int16_t state = ReadNode(t, leaf.right, &leaf)) return Nothing(result, state);
    if (!leaf.leaf) return Nothing(result, 215);
    if (leaf.count > 0) return Deliver(t, &leaf, 1, result);
  }
  return Nothing(result, 0);
}

uint32_t PrevKeyOf(int16_t member, uint8_t* result) {
  Tree t;
  Node leaf;
  bool none = false;
  if (int16_t state = CursorLeaf(member, &t, &leaf, &none)) return Nothing(result, state);
  if (none) return Nothing(result, 0);
  const IsamFile& m = E().files[member];
  if (m.cursor_index > 1) return Deliver(t, &leaf, m.cursor_index - 1, result);
  int restarts = 0;
  uint32_t current = leaf.position;
  uint32_t left = leaf.left;
  for (uint32_t visits = 0;; ++visits) {
    if (visits > VisitLimit(t) * 2) return Nothing(result, 214);
    if (left == 0) {
      SetCursor(member, 0, 0);
      return Nothing(result, 0);
    }
    Node sibling;
    if (int16_t state = ReadNode(t, left, &sibling)) return Nothing(result, state);
    if (!sibling.leaf) return Nothing(result, 215);
    // An interrupted split leaves a left link that skips the new node: the true neighbour lies
    // to the right of the node the link names.
    uint32_t steps = 0;
    while (sibling.right != current && sibling.right != 0 && steps++ < VisitLimit(t)) {
      if (int16_t state = ReadNode(t, sibling.right, &sibling)) return Nothing(result, state);
      if (!sibling.leaf) return Nothing(result, 215);
    }
    if (sibling.right != current) {
      if (++restarts >= kPrevRestarts) return Nothing(result, 34);
      Node again;
      if (int16_t state = ReadNode(t, current, &again)) return Nothing(result, state);
      left = again.left;
      continue;
    }
    if (sibling.count > 0) return Deliver(t, &sibling, sibling.count, result);
    current = sibling.position;
    left = sibling.left;
  }
}

namespace {

void PutEntry(Node* n, int index, const uint8_t* key, uint32_t pointer, int length) {
  uint8_t* at = n->Entry(index);
  std::memmove(at + n->entry_length, at, static_cast<size_t>(n->count - index + 1) * n->entry_length);
  if (n->format0) {
    std::memcpy(at, key, length);
  } else {
    Put32(at, pointer);
    std::memcpy(at + 4, key, length);
  }
  ++n->count;
}

// Splits a node holding one entry too many; the new right node is written first, so a process
// ended in between leaves an unreferenced node and never a lost entry.
int16_t Split(Tree* t, Node* left, std::vector<uint8_t>* separator, Node* right) {
  bool unused = false;
  if (int16_t state = NewNode(t, left->leaf, false, right, &unused)) return state;
  const int e = left->count;
  const int m = e / 2;
  std::memcpy(right->area.data(), left->Entry(m + 1), static_cast<size_t>(e - m) * left->entry_length);
  right->count = e - m;
  separator->assign(left->Key(m), left->Key(m) + t->length);
  if (left->leaf) {
    right->high = left->high;
    left->high = *separator;
    right->left = left->position;
  }
  right->right = left->right;
  left->right = right->position;
  left->count = m;
  std::fill(left->area.begin() + static_cast<ptrdiff_t>(m) * left->entry_length, left->area.end(), 0);
  if (int16_t state = WriteNode(*t, right)) return state;
  if (int16_t state = WriteNode(*t, left)) return state;
  if (left->leaf && right->right != 0) {
    Node beyond;
    if (int16_t state = ReadNode(*t, right->right, &beyond)) return state;
    beyond.left = right->position;
    if (int16_t state = WriteNode(*t, &beyond)) return state;
  }
  return 0;
}

int16_t SetRoot(Tree* t, uint32_t root) {
  const int32_t owner_number = static_cast<int32_t>(t->owner - E().files.data());
  if (int16_t state = ReadHeaders(owner_number)) return state;
  E().files[t->member].header.root = root;
  return WriteHeaders(owner_number);
}

// A new root over the level of the current root: one entry per node of that level, keyed by
// the node's highest key. After a split of the root that is (separator, old root), (0xFF...,
// new node). A root split that a process did not finish leaves the level wider than two nodes
// under no root; the next split there completes it, so no node of the level is cut off. A level
// too wide for one node stays as it is: its nodes are reached through right links.
int16_t NewRootOver(Tree* t) {
  const int32_t owner_number = static_cast<int32_t>(t->owner - E().files.data());
  if (int16_t state = ReadHeaders(owner_number)) return state;
  struct Child {
    std::vector<uint8_t> key;
    uint32_t position;
  };
  std::vector<Child> level;
  Node n;
  uint32_t at = t->header->root;
  for (uint32_t visits = 0; at != 0; ++visits) {
    if (visits > VisitLimit(*t)) return 214;
    if (int16_t state = ReadNode(*t, at, &n)) return state;
    std::vector<uint8_t> key = n.leaf ? n.high
                               : n.count > 0 ? std::vector<uint8_t>(n.Key(n.count), n.Key(n.count) + t->length)
                                             : std::vector<uint8_t>(t->length, 0xFF);
    level.push_back(Child{key, n.position});
    at = n.right;
  }
  if (level.size() < 2 || level.size() > t->header->internal_max) return 0;
  std::fill(level.back().key.begin(), level.back().key.end(), 0xFF);
  Node root;
  bool unused = false;
  if (int16_t state = NewNode(t, false, false, &root, &unused)) return state;
  for (size_t i = 0; i < level.size(); ++i) {
    PutEntry(&root, static_cast<int>(i + 1), level[i].key.data(), level[i].position, t->length);
  }
  if (int16_t state = WriteNode(*t, &root)) return state;
  return SetRoot(t, root.position);
}

}  // namespace

int16_t InsertKeyOf(int16_t member, const uint8_t* caller_key, uint32_t position) {
  Tree t;
  if (int16_t state = MakeTree(member, &t)) return state;
  if (position == 0) return 28;
  std::vector<uint8_t> key(caller_key, caller_key + t.length);
  if (t.duplicates) PutBig32(key.data() + t.length - 4, position);
  if (t.header->root == 0) {
    Node root;
    bool exists = false;
    if (int16_t state = NewNode(&t, true, true, &root, &exists)) return state;
    if (!exists) {
      std::fill(root.high.begin(), root.high.end(), 0xFF);
      PutEntry(&root, 1, key.data(), position, t.length);
      if (int16_t state = WriteNode(t, &root)) return state;
      return SetRoot(&t, root.position);
    }
  }
  std::vector<uint32_t> path;
  Node node;
  if (int16_t state = Descend(t, key.data(), &node, &path, 218, 219)) return state;
  Found found;
  if (int16_t state = SearchLeaves(t, key.data(), Mode::kLocate, &node, &found)) return state;
  if (found.answer == Answer::kIndex && found.comparison == 0) return 2;
  int index = found.answer == Answer::kIndex ? found.index : node.count + 1;
  std::vector<uint8_t> entry_key = key;
  uint32_t pointer = position;
  for (;;) {
    PutEntry(&node, index, entry_key.data(), pointer, t.length);
    const int limit = node.leaf ? node.byte_limit : t.node_size - static_cast<int>(kCtNodeHeaderSize);
    if (node.count * node.entry_length <= limit) return WriteNode(t, &node);
    std::vector<uint8_t> separator;
    Node right;
    if (int16_t state = Split(&t, &node, &separator, &right)) return state;
    if (path.empty()) return NewRootOver(&t);
    const uint32_t old_position = node.position;
    if (int16_t state = ReadNode(t, path.back(), &node)) return state;
    path.pop_back();
    if (node.leaf) return 219;
    // The entry that pointed at the old node now points at the new one; the separator's entry,
    // pointing at the old node, goes in front of it.
    for (uint32_t visits = 0;; ++visits) {
      if (visits > VisitLimit(t)) return 219;
      if (int16_t state = SearchNode(t, &node, separator.data(), Mode::kLocate, &found)) return state;
      if (found.answer != Answer::kRight) break;
      if (int16_t state = ReadNode(t, node.right, &node)) return state;
    }
    if (found.answer != Answer::kIndex) return 219;
    // A parent entry that names another node means an earlier split of this level never reached
    // the parent (its process ended): the node that split is reached through right links from
    // that child, and so is its new neighbour. The parent is left as it is; changing that entry
    // would cut the keys of its child off.
    if (node.Pointer(found.index, t.length) != old_position) return 0;
    Put32(node.Entry(found.index), right.position);
    entry_key = separator;
    pointer = old_position;
    index = found.index;
  }
}

int16_t DeleteKeyOf(int16_t member, const uint8_t* caller_key, uint32_t position, bool unique) {
  Tree t;
  if (int16_t state = MakeTree(member, &t)) return state;
  if (unique && t.duplicates) return 5;
  std::vector<uint8_t> key(caller_key, caller_key + t.length);
  if (t.duplicates) PutBig32(key.data() + t.length - 4, position);
  if (t.header->root == 0) return 4;
  Node leaf;
  if (int16_t state = Descend(t, key.data(), &leaf, nullptr, 220, 221)) return state;
  Found found;
  if (int16_t state = SearchLeaves(t, key.data(), Mode::kLocate, &leaf, &found)) return state;
  if (found.answer != Answer::kIndex || found.comparison != 0) return 4;
  if (!unique && leaf.Pointer(found.index, t.length) != position) return 3;
  uint8_t* at = leaf.Entry(found.index);
  std::memmove(at, at + leaf.entry_length, static_cast<size_t>(leaf.count - found.index) * leaf.entry_length);
  --leaf.count;
  std::fill(leaf.area.begin() + static_cast<ptrdiff_t>(leaf.count) * leaf.entry_length, leaf.area.end(), 0);
  return WriteNode(t, &leaf);
}

}  // namespace ct_internal

using namespace ct_internal;

uint32_t CT_FindKey(int16_t member, const uint8_t* key) {
  return TreeSearch(member, key, Mode::kExact, nullptr);
}

uint32_t CT_FindKeyAtLeast(int16_t member, const uint8_t* key, uint8_t* result) {
  return TreeSearch(member, key, Mode::kSearch, result);
}

uint32_t CT_FindKeyAbove(int16_t member, const uint8_t* key, uint8_t* result) {
  uint32_t found = CT_FindKeyAtLeast(member, key, result);
  if (found == 0) return 0;
  const int length = E().files[member].header.key_length;
  if (std::memcmp(result, key, length) != 0) return found;
  return CT_NextKey(member, result);
}

uint32_t CT_FindKeyBelow(int16_t member, const uint8_t* key, uint8_t* result) {
  TreeSearch(member, key, Mode::kExact, nullptr);
  if (CT_State != 0) return Nothing(result, CT_State);
  return CT_PrevKey(member, result);
}

uint32_t CT_FindKeyAtMost(int16_t member, const uint8_t* key, uint8_t* result) {
  uint32_t found = TreeSearch(member, key, Mode::kExact, result);
  if (found != 0 || CT_State != 0) return found;
  return CT_PrevKey(member, result);
}

uint32_t CT_NextKey(int16_t member, uint8_t* result) {
  CT_State = 0;
  return NextKeyOf(member, result);
}

uint32_t CT_PrevKey(int16_t member, uint8_t* result) {
  CT_State = 0;
  return PrevKeyOf(member, result);
}

int16_t CT_InsertKey(int16_t member, const uint8_t* key, uint32_t position) {
  CT_State = 0;
  int16_t state = InsertKeyOf(member, key, position);
  return state != 0 ? Fail(state) : 0;
}

int16_t CT_DeleteKey(int16_t member, const uint8_t* key, uint32_t position) {
  CT_State = 0;
  int16_t state = DeleteKeyOf(member, key, position, false);
  return state != 0 ? Fail(state) : 0;
}

int16_t CT_DeleteUniqueKey(int16_t member, const uint8_t* key) {
  CT_State = 0;
  Tree t;
  if (int16_t state = MakeTree(member, &t)) return Fail(state);
  if (t.duplicates) return Fail(5);
  uint32_t position = CT_FindKey(member, key);
  if (CT_State != 0) return CT_State;
  if (position == 0) return Fail(4);
  int16_t state = DeleteKeyOf(member, key, position, false);
  return state != 0 ? Fail(state) : 0;
}

}  // namespace corelib
