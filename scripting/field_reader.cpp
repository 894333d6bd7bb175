#include "scripting/field_reader.h"

#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scripting/luaload.h"

namespace dorvel {
namespace {

// The function's code is read from lua_dump's chunk: Lua 5.1's binary form, whose header
// names the sizes of this build's types. A chunk of any other form is not understood.
constexpr unsigned char kHeader[] = {0x1B, 'L', 'u', 'a', 0x51, 0, 1, sizeof(int), sizeof(size_t),
                                     4 /* instruction */, sizeof(lua_Number), 0};

struct Reader {
    const unsigned char *at;
    const unsigned char *end;
    bool take(void *out, size_t size) {
        if (static_cast<size_t>(end - at) < size) return false;
        memcpy(out, at, size);
        at += size;
        return true;
    }
};

// Lua 5.1's instructions: the opcode in the low 6 bits, A in the next 8, C in 9 and B in the
// top 9; a B or C of 256 and more names a constant, not a register (so never register 0).
enum Op {
    OP_MOVE, OP_LOADK, OP_LOADBOOL, OP_LOADNIL, OP_GETUPVAL, OP_GETGLOBAL, OP_GETTABLE,
    OP_SETGLOBAL, OP_SETUPVAL, OP_SETTABLE, OP_NEWTABLE, OP_SELF, OP_ADD, OP_SUB, OP_MUL,
    OP_DIV, OP_MOD, OP_POW, OP_UNM, OP_NOT, OP_LEN, OP_CONCAT, OP_JMP, OP_EQ, OP_LT, OP_LE,
    OP_TEST, OP_TESTSET, OP_CALL, OP_TAILCALL, OP_RETURN, OP_FORLOOP, OP_FORPREP, OP_TFORLOOP,
    OP_SETLIST, OP_CLOSE, OP_CLOSURE, OP_VARARG
};

// Whether the instruction leaves register 0 (the first parameter) alone or only reads a field
// of it or tests it. Register ranges (calls, returns, loops, lists, nil runs) start at A, so
// they hold register 0 only when A is 0.
bool keepsFirstParameter(uint32_t instruction) {
    const uint32_t op = instruction & 0x3F, a = (instruction >> 6) & 0xFF;
    const uint32_t c = (instruction >> 14) & 0x1FF, b = instruction >> 23;
    switch (op) {
    case OP_JMP:
    case OP_CLOSE:
        return true;
    case OP_EQ:
    case OP_LT:
    case OP_LE:  // A is a flag; a comparison may call a metamethod with the operands
        return b != 0 && c != 0;
    case OP_TEST:  // only the truth of R(A)
        return true;
    case OP_RETURN:  // R(A) to R(A+B-2), or to the top when B is 0: none when B is 1
        return a != 0 || b == 1;
    case OP_GETTABLE:  // R(A) := R(B)[RK(C)]: a raw read when R(B) is the parameter
        return a != 0 && c != 0;
    case OP_MOVE:
    case OP_UNM:
    case OP_NOT:
    case OP_LEN:
    case OP_CONCAT:
    case OP_TESTSET:
        return a != 0 && b != 0;
    case OP_SELF:
    case OP_SETTABLE:
    case OP_ADD:
    case OP_SUB:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_POW:
        return a != 0 && b != 0 && c != 0;
    case OP_LOADK:
    case OP_LOADBOOL:
    case OP_LOADNIL:
    case OP_GETUPVAL:
    case OP_GETGLOBAL:
    case OP_SETGLOBAL:
    case OP_SETUPVAL:
    case OP_NEWTABLE:
    case OP_CALL:
    case OP_TAILCALL:
    case OP_FORLOOP:
    case OP_FORPREP:
    case OP_TFORLOOP:
    case OP_SETLIST:
        return a != 0;
    default:  // a closure may capture the parameter; variable arguments may hold it
        return false;
    }
}

bool codeKeepsFirstParameter(Reader in) {
    size_t sourceSize = 0;
    int lines[2] = {};
    unsigned char shape[4] = {};  // upvalues, parameters, variable arguments, stack size
    int count = 0;
    if (!in.take(&sourceSize, sizeof sourceSize) || static_cast<size_t>(in.end - in.at) < sourceSize) return false;
    in.at += sourceSize;
    if (!in.take(lines, sizeof lines) || !in.take(shape, sizeof shape) || !in.take(&count, sizeof count))
        return false;
    if (shape[1] < 1 || shape[2] != 0 || count < 0) return false;
    for (int k = 0; k < count; ++k) {
        uint32_t instruction = 0;
        if (!in.take(&instruction, sizeof instruction)) return false;
        if (!keepsFirstParameter(instruction)) return false;
        // A list of more than 511 batches keeps its batch number in the next word.
        if ((instruction & 0x3F) == OP_SETLIST && ((instruction >> 14) & 0x1FF) == 0) {
            if (!in.take(&instruction, sizeof instruction)) return false;
            ++k;
        }
    }
    return true;
}

}  // namespace

bool luaReadsOnlyFields(lua_State *L, int index) {
    if (!lua_isfunction(L, index) || lua_iscfunction(L, index)) return false;
    lua_pushvalue(L, index);
    size_t size = 0;
    auto *chunk = reinterpret_cast<unsigned char *>(luaDumpFunction(L, &size));
    lua_pop(L, 1);
    const bool reads = chunk != nullptr && size >= sizeof kHeader && memcmp(chunk, kHeader, sizeof kHeader) == 0 &&
                       codeKeepsFirstParameter(Reader{chunk + sizeof kHeader, chunk + size});
    free(chunk);
    return reads;
}

}  // namespace dorvel
