/*
 * Reads key=value lines into one list of heap copies and answers lookups from it. Loading opens
 * the file, trims each line, splits it at the first '=' and appends the pair; a lookup scans from
 * the head, so the first of two equal keys wins. The list is shared without a lock, and the
 * strings handed out last only until the cleanup.
 */
#include "engine/runtime_params.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/list.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

struct RuntimeParam {
    ListElement link;
    char *key;
    char *value;
};

constexpr size_t kKeyWindow = 128;  // the '=' must stand within this many characters

ListHead runtimeParamList;
bool listReady = false;

// Sets up the list head on first use, so loading, lookup and cleanup may come in whichever order.
ListHead *params() {
    if (!listReady) {
        listInitHead(&runtimeParamList, nullptr, nullptr, nullptr);
        listReady = true;
    }
    return &runtimeParamList;
}

}  // namespace

FILE *openIniFile(const char *fileName) {
    if (fileName == nullptr) return nullptr;
    char path[4096];
    // Read once: tests point the engine at their own file without touching /etc.
    static const char *override = getenv("TARVIK_INI");
    // An empty variable counts as unset; otherwise it replaces the whole path and fileName plays
    // no part.
    if (override != nullptr && override[0] != '\0') {
        if (strncpy4(path, sizeof path, override, 0) < 0) return nullptr;
    } else {
        if (strncpy4(path, sizeof path, "/etc/", 0) < 0 || strncat4(path, sizeof path, fileName, 0) < 0) return nullptr;
    }
    return fopen(path, "r");
}

void trimLine(char *line) {
    size_t n = strlen(line);
    // The first character is never taken for trailing space.
    while (n > 1 && isspace(static_cast<unsigned char>(line[n - 1]))) line[--n] = '\0';
}

void parseLine(char *line) {
    char *eq = strchr(line, '=');
    // An '=' at index 127 passes, at 128 the line is dropped, so key holds at most 127 characters
    // and its terminator.
    if (eq == nullptr || static_cast<size_t>(eq - line) >= kKeyWindow) return;
    char key[kKeyWindow + 1];
    size_t k = 0;
    // Blanks go from inside the key too, while the value keeps its leading ones: "max rate = 5"
    // gives "maxrate" and " 5".
    for (char *c = line; c < eq; c++)
        if (*c != ' ' && *c != '\t') key[k++] = *c;
    key[k] = '\0';
    addToRuntimeParamList(key, eq + 1);
}

int addToRuntimeParamList(const char *key, const char *value) {
    if (key == nullptr || key[0] == '\0') return -2;
    if (value == nullptr || value[0] == '\0') return -4;
    auto *p = static_cast<RuntimeParam *>(my_calloc(1, sizeof(RuntimeParam), __func__, __LINE__));
    if (p == nullptr) return -1;
    p->key = my_strdup(key, __func__, __LINE__);
    if (p->key == nullptr) {
        my_free(p, __func__, __LINE__);
        return -3;
    }
    p->value = my_strdup(value, __func__, __LINE__);
    if (p->value == nullptr) {
        my_free(p->key, __func__, __LINE__);
        my_free(p, __func__, __LINE__);
        return -4;
    }
    listInsertAtTail(params(), p);
    return 0;
}

void tkLoadRuntimeParams(const char *fileName) {
    FILE *f = openIniFile(fileName);
    if (f == nullptr) return;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        // A line longer than the buffer arrives in pieces; each is a line of its own.
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        if (line[0] == '#' || line[0] == '=' || line[0] == '\0') continue;
        // Trimming first turns "a=  " into "a=", whose empty value is then refused; it also takes
        // the '\r' of CRLF lines.
        trimLine(line);
        parseLine(line);
    }
    fclose(f);
}

const char *tkGetRuntimeParam(const char *key) {
    if (key == nullptr) return nullptr;
    for (auto *p = static_cast<RuntimeParam *>(listGetFirst(params())); p != nullptr;
         p = static_cast<RuntimeParam *>(listGetNext(p)))
        if (strncmp(p->key, key, kKeyWindow) == 0) return p->value;
    return nullptr;
}

// Leaves an empty but still initialised list, so parameters can be loaded again.
void tkCleanup() {
    while (auto *p = static_cast<RuntimeParam *>(listRemoveFirst(params()))) {
        my_free(p->key, __func__, __LINE__);
        my_free(p->value, __func__, __LINE__);
        my_free(p, __func__, __LINE__);
    }
}

}  // namespace tarvik
