// Where kelcli's restore puts a data set, from the name the scan gave for it.
#ifndef TOOLS_RESTORE_PLACE_H_
#define TOOLS_RESTORE_PLACE_H_

#include <string>
#include <vector>

struct RestoreName {
  std::string volume;  // "C:"
  std::vector<std::string> components;
};

// "C:DIR/FILE", "C:\DIR\", "D:" into the volume and its components; false for a name without
// a volume letter or with an empty, "." or ".." component, or one holding ':'.
bool SplitRestoreName(const std::string& name, RestoreName* out);

// Where a data set named `name` (record form, "C:DIR/FILE") goes when the backed-up resource
// was `resource` (record form, "C:" or "C:DIR/"): `target` (empty: the original place) plus the
// part of `name` below the resource, as "X:\A\B". False for a name that leaves the resource.
bool RestorePlaceOf(const std::string& resource, const std::string& name,
                    const std::string& target, std::string* place);

#endif  // TOOLS_RESTORE_PLACE_H_
