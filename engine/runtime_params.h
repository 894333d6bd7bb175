#pragma once
// Runtime parameters: key=value lines of "/etc/Tarvik.ini", kept for the life of the connection.
// The environment variable TARVIK_INI names another file in place of "/etc/<fileName>" (tests).

#include <cstdio>

#include "engine/tk_layer.h"

namespace tarvik {

// Reads "/etc/" + fileName (or $TARVIK_INI) and appends its pairs; a missing file is no error.
void tkLoadRuntimeParams(const char *fileName);
void tkCleanup();

[[nodiscard]] FILE *openIniFile(const char *fileName);
void trimLine(char *line);
void parseLine(char *line);
// 0, -1 no memory for the entry, -2 empty key, -3 no memory for the key, -4 empty value or no
// memory for it.
int addToRuntimeParamList(const char *key, const char *value);

}  // namespace tarvik
