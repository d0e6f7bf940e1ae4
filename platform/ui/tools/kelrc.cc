// kelrc: compiles a resource script into the C++ source of the module that carries it.
//   kelrc SCRIPT OUTPUT.cc [DEPFILE]
// The depfile (Makefile syntax) names every file the script read, so the build compiles the
// script again when a picture changes.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/ui/tools/rc_script.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: kelrc SCRIPT OUTPUT.cc [DEPFILE]\n");
    return 2;
  }
  kel::rc::CompiledScript script;
  std::string error;
  if (!kel::rc::CompileScriptFile(argv[1], &script, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string output = argv[2];
  {
    std::ofstream out(output + ".tmp", std::ios::binary | std::ios::trunc);
    out << kel::rc::EmitSource(script);
    if (!out.good()) {
      std::fprintf(stderr, "kelrc: cannot write %s\n", output.c_str());
      return 1;
    }
  }
  if (std::rename((output + ".tmp").c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "kelrc: cannot write %s\n", output.c_str());
    return 1;
  }
  if (argc == 4) {
    std::ofstream dep(argv[3], std::ios::trunc);
    dep << output << ":";
    for (const auto& input : script.inputs) {
      dep << " \\\n ";
      for (char c : input) {
        if (c == ' ') dep << '\\';
        dep << c;
      }
    }
    dep << "\n";
  }
  return 0;
}
