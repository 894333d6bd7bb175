#pragma once
// What the page workers share: the coding mode of a T.30 t4Mode, its name, and the debug dump
// files they write at high log levels.

#include <cstddef>
#include <cstdio>

namespace tarvik {

// t4Mode (0 MH, 1 MR, 2 MMR) to the coder's k: MR is always coded with K = 2.
[[nodiscard]] int getK(int t4Mode);
// "mh", "mmr", "mr2", "mr3", "mr4", else "illegal".
const char *kFactorToString(int k);

// Creates a new dump file "<tmp>/<pid>-<n>-<name>" (n counts every call of the process) and
// returns it open for writing, or NULL; `path` receives the name. The file is made exclusively
// (never through an existing name or a symbolic link) and readable by its owner alone, since a
// page may hold anything. Names holding '/' are refused.
[[nodiscard]] FILE *openDumpFile(const char *name, char *path, size_t pathSize);

}  // namespace tarvik
