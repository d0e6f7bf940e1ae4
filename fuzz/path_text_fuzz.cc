// Arbitrary texts for path records and volume names (such texts come from databases and the
// network): the input is split at NUL bytes into a path text and the components to append, and
// the walk operations run over the result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/base/path_record.h"
#include "corelib/base/volume_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back().push_back(static_cast<char>(data[i]));
    }
  }
  corelib::VolumeName volume;
  corelib::VOL_Parse(&volume, texts[0].c_str());
  char part[corelib::kVolumePartSize];
  corelib::VOL_GetServer(&volume, part);
  corelib::VOL_GetVolume(&volume, part);
  corelib::VOL_SetVolume(&volume, texts.size() > 1 ? texts[1].c_str() : "V");
  corelib::VOL_SetServer(&volume, "S");

  // A small capacity reaches the limits quickly.
  corelib::PathRecord* path = corelib::PATH_New(texts[0].size() % 2 ? 1024 : 40);
  corelib::PATH_SetText(path, texts[0].c_str());
  char component[8];
  for (size_t i = 1; i < texts.size(); ++i) {
    switch (i % 4) {
      case 0:
        corelib::PATH_Prepend(path, texts[i].c_str());
        break;
      case 1:
        corelib::PATH_Append(path, texts[i].c_str());
        break;
      case 2:
        corelib::PATH_StepBack(path, component, sizeof(component));
        corelib::PATH_Append(path, texts[i].c_str());
        break;
      default:
        corelib::PATH_SetPathPart(path, texts[i].c_str());
        break;
    }
  }
  corelib::PATH_GetVolume(path, &volume);
  corelib::PATH_SetVolume(path, &volume);
  corelib::PATH_DropHidden(path);
  corelib::PathRecord* clone = corelib::PATH_Clone(path);
  int hidden = corelib::PATH_RewindToRoot(path);
  while (corelib::PATH_StepForward(path) != nullptr) --hidden;
  if (hidden < 0) __builtin_trap();
  corelib::PATH_StepBack(path, component, sizeof(component));
  corelib::PATH_StepForwardAll(path);
  if (corelib::PATH_Compare(path, clone) != 0) __builtin_trap();  // the walk restores the path
  corelib::PATH_ComponentCount(path);
  corelib::PATH_GetLastComponent(path);
  corelib::PATH_RemoveLast(path, component, sizeof(component));
  corelib::PATH_Free(clone);
  corelib::PATH_Free(path);
  return 0;
}
