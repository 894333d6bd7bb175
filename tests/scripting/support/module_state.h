#pragma once
// A bare interpreter state with the standard libraries and the script modules a test
// names, and a way to run Lua text in it and read back what it returned.

#include <gtest/gtest.h>

#include <initializer_list>
#include <lua.hpp>
#include <string>
#include <vector>

namespace dorvel::testing {

class ModuleState {
public:
    explicit ModuleState(std::initializer_list<lua_CFunction> openers) : L_(luaL_newstate()) {
        luaL_openlibs(L_);
        for (lua_CFunction open : openers) {
            lua_pushcfunction(L_, open);
            lua_call(L_, 0, 0);
        }
    }
    ~ModuleState() { lua_close(L_); }
    ModuleState(const ModuleState &) = delete;
    ModuleState &operator=(const ModuleState &) = delete;

    // run executes chunk and returns its results as Lua's tostring() texts, or the
    // single text "error: <message>" when the chunk fails.
    std::vector<std::string> run(const std::string &chunk) {
        int top = lua_gettop(L_);
        std::vector<std::string> results;
        if (luaL_loadstring(L_, chunk.c_str()) != 0 || lua_pcall(L_, 0, LUA_MULTRET, 0) != 0) {
            results.push_back(std::string("error: ") + lua_tostring(L_, -1));
        } else {
            for (int i = top + 1; i <= lua_gettop(L_); ++i) results.push_back(text(i));
        }
        lua_settop(L_, top);
        return results;
    }

    // one returns the only result of chunk ("<n results>" when there are more or none).
    std::string one(const std::string &chunk) {
        std::vector<std::string> results = run(chunk);
        return results.size() == 1 ? results[0] : "<" + std::to_string(results.size()) + " results>";
    }

    lua_State *state() const { return L_; }

private:
    std::string text(int index) {
        lua_getglobal(L_, "tostring");
        lua_pushvalue(L_, index);
        lua_call(L_, 1, 1);
        std::string value = lua_tostring(L_, -1);
        lua_pop(L_, 1);
        return value;
    }

    lua_State *L_;
};

}  // namespace dorvel::testing
