/*
 * Turns the name of a data set into the path it is restored to. Both the resource and the name are
 * split into a volume and components, the resource has to be a prefix of the name, and what
 * remains is appended to the target. Comparing whole components keeps "docsx" out of "docs".
 */
#include "tools/restore_place.h"

bool SplitRestoreName(const std::string& name, RestoreName* out) {
  if (name.size() < 2 || name[1] != ':') return false;
  const char letter = name[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
  // Clearing bit 0x20 makes an ASCII letter upper case, so "c:" and "C:" compare equal as volumes.
  out->volume = std::string(1, static_cast<char>(letter & ~0x20)) + ":";
  std::string rest = name.substr(2);
  // Just one separator is dropped at each end; a second one leaves an empty component, which is
  // refused below.
  if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.erase(0, 1);
  if (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.pop_back();
  if (rest.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find_first_of("\\/", start);
    const std::string c = rest.substr(start, end == std::string::npos ? end : end - start);
    if (c.empty() || c == "." || c == ".." || c.find(':') != std::string::npos) return false;
    // Components are appended, so the caller passes an empty RestoreName; after a refusal it may
    // be partly filled.
    out->components.push_back(c);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool RestorePlaceOf(const std::string& resource, const std::string& name,
                    const std::string& target, std::string* place) {
  RestoreName r, n, t;
  if (!SplitRestoreName(resource, &r) || !SplitRestoreName(name, &n)) return false;
  if (r.volume != n.volume || n.components.size() < r.components.size()) return false;
  for (size_t i = 0; i < r.components.size(); ++i) {
    if (n.components[i] != r.components[i]) return false;
  }
  if (target.empty()) {
    t = r;
  } else if (!SplitRestoreName(target, &t)) {
    return false;
  }
  std::string out = t.volume + "\\";
  bool first = true;
  auto add = [&](const std::string& c) {
    if (!first) out += "\\";
    out += c;
    first = false;
  };
  for (const std::string& c : t.components) add(c);
  // Skips the resource's own components: resource "C:docs/", name "C:docs/x" and target "E:\y"
  // give "E:\y\x".
  for (size_t i = r.components.size(); i < n.components.size(); ++i) add(n.components[i]);
  *place = out;
  return true;
}

