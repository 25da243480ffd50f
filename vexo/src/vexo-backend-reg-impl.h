// The plug-in search of the backend registry, exposed for its tests: where it
// looks and which file it would load, without loading anything.
#pragma once

#ifndef __cplusplus
#error "This header is for C++ only"
#endif

#include <string>
#include <vector>

// The folder of the running executable with a trailing "/", from the link
// "/proc/self/exe"; empty when the link cannot be read.
std::string vexo_backend_executable_dir(void);

// The folders searched, each ending in "/": the user's path alone when given,
// else the executable's folder (none when that is unknown). Never the
// working directory.
std::vector<std::string> vexo_backend_search_paths(const char * user_search_path);

// The library the search would load for a backend name: the best-scoring
// "libvexo-<name>-*.so", else the first "libvexo-<name>.so" that exists;
// empty when there is none.
std::string vexo_backend_find_best(const char * name, const char * user_search_path);
