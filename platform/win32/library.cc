// kelwin32 is gathered from the object libraries of its areas (see CMakeLists.txt); this unit
// gives the shared library a source of its own so that it links with any set of areas.
namespace kel {
int Win32LayerPresent() { return 1; }
}  // namespace kel
